#include "core/event_loop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>

#include "core/fd_registry.h"
#include "core/flow.h"

namespace {

thread_local EventLoop* this_thread_loop = nullptr;

// Reports of the wake-up descriptor carry this instead of a descriptor.
constexpr uint64_t WAKE_TOKEN = UINT64_MAX;
constexpr int EVENTS_PER_WAIT = 256;
constexpr int PASSES_PER_LOOK = 8;

uint64_t pack(int fd, uint32_t incarnation) {
    return (static_cast<uint64_t>(incarnation) << 32) | static_cast<uint32_t>(fd);
}

// The same events in poll's bits and in epoll's.
struct EventBit {
    short poll;
    uint32_t epoll;
};
constexpr EventBit EVENT_BITS[] = {
    {POLLIN, EPOLLIN},   {POLLPRI, EPOLLPRI}, {POLLOUT, EPOLLOUT},
    {POLLRDHUP, EPOLLRDHUP}, {POLLERR, EPOLLERR}, {POLLHUP, EPOLLHUP},
};

uint32_t epoll_events_of(short events) {
    uint32_t wanted = 0;
    for (const EventBit& bit : EVENT_BITS)
        if (events & bit.poll) wanted |= bit.epoll;
    return wanted;
}

short poll_events_of(uint32_t events) {
    short seen = 0;
    for (const EventBit& bit : EVENT_BITS)
        if (events & bit.epoll) seen |= bit.poll;
    return seen;
}

// A flow that runs off its stack faults in the guard page with no stack left
// for the signal handler: the loop's thread gets a stack of its own for
// handlers, so the crash report still comes out.
class SignalStack {
public:
    SignalStack() {
        memory_ = mmap(NULL, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory_ == MAP_FAILED) return;
        stack_t ours = {};
        ours.ss_sp = memory_;
        ours.ss_size = SIZE;
        installed_ = sigaltstack(&ours, &previous_) == 0;
    }
    ~SignalStack() {
        // The one the thread had goes back: whoever made it frees it.
        if (installed_) sigaltstack(&previous_, NULL);
        if (memory_ != MAP_FAILED) munmap(memory_, SIZE);
    }

private:
    static constexpr size_t SIZE = 64 * 1024;
    void* memory_ = MAP_FAILED;
    stack_t previous_ = {};
    bool installed_ = false;
};

void run_flow_body(void* argument) {
    Flow* flow = static_cast<Flow*>(argument);
    flow->body();
    // What the body captured goes on the flow's own stack, where its
    // destructors may still wait.
    flow->body = nullptr;
}

}  // namespace

EventLoop* event_loop_current() { return this_thread_loop; }

EventLoop::EventLoop(int index, const EventLoopSettings& settings)
    : index_(index), settings_(settings), stacks_(settings.stack_size, settings.warm_stacks, settings.idle_stacks) {}

EventLoop::~EventLoop() {
    request_stop();
    join();
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
}

bool EventLoop::start() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return false;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return false;
    struct epoll_event wake = {};
    wake.events = EPOLLIN;
    wake.data.u64 = WAKE_TOKEN;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void EventLoop::request_stop() {
    if (stop_requested_.exchange(true)) return;
    if (wake_fd_ >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(wake_fd_, &one, sizeof(one));
        (void)ignored;
    }
}

void EventLoop::join() {
    if (thread_.joinable()) thread_.join();
}

bool EventLoop::on_loop_thread() const { return this_thread_loop == this; }

Flow* EventLoop::create_flow(std::function<void()> body) {
    FlowStack stack = stacks_.take();
    if (!stack.valid()) return nullptr;
    Flow* flow = new Flow;
    flow->body = std::move(body);
    flow->loop = this;
    flow->stack = stack;
    flow->id = flow_ids_.fetch_add(1, std::memory_order_relaxed);
    flow->context.prepare(stack, run_flow_body, flow);
    return flow;
}

void EventLoop::launch(Flow* flow) {
    live_.fetch_add(1, std::memory_order_acq_rel);
    make_ready(flow);
}

void EventLoop::make_ready(Flow* flow) {
    flow->next_ready = nullptr;
    if (on_loop_thread()) {
        if (ready_tail_ != nullptr) ready_tail_->next_ready = flow;
        else ready_head_ = flow;
        ready_tail_ = flow;
        return;
    }
    {
        std::lock_guard<std::mutex> hold(remote_mutex_);
        if (remote_tail_ != nullptr) remote_tail_->next_ready = flow;
        else remote_head_ = flow;
        remote_tail_ = flow;
        remote_count_.fetch_add(1, std::memory_order_seq_cst);
    }
    wake_if_sleeping();
}

void EventLoop::wake_if_sleeping() {
    // Only a loop that sleeps (or is about to) needs the system call.
    if (sleeping_.exchange(false, std::memory_order_seq_cst)) {
        uint64_t one = 1;
        ssize_t ignored = write(wake_fd_, &one, sizeof(one));
        (void)ignored;
    }
}

void EventLoop::post(LoopTask* task) {
    task->next = nullptr;
    {
        std::lock_guard<std::mutex> hold(remote_mutex_);
        if (tasks_tail_ != nullptr) tasks_tail_->next = task;
        else tasks_head_ = task;
        tasks_tail_ = task;
        remote_count_.fetch_add(1, std::memory_order_seq_cst);
    }
    wake_if_sleeping();
}

void EventLoop::run_tasks(LoopTask* tasks) {
    while (tasks != nullptr) {
        LoopTask* task = tasks;
        tasks = task->next;
        task->next = nullptr;
        task->run(task);
    }
}

void EventLoop::take_remote() {
    if (remote_count_.load(std::memory_order_seq_cst) == 0) return;
    Flow* head;
    Flow* tail;
    LoopTask* tasks;
    {
        std::lock_guard<std::mutex> hold(remote_mutex_);
        head = remote_head_;
        tail = remote_tail_;
        remote_head_ = remote_tail_ = nullptr;
        tasks = tasks_head_;
        tasks_head_ = tasks_tail_ = nullptr;
        remote_count_.store(0, std::memory_order_seq_cst);
    }
    // Tasks may start flows: they join the queue behind those taken here.
    if (head != nullptr) {
        if (ready_tail_ != nullptr) ready_tail_->next_ready = head;
        else ready_head_ = head;
        ready_tail_ = tail;
    }
    run_tasks(tasks);
}

void EventLoop::run_ready_flows() {
    // Flows made ready while this pass runs wait for the next one, after the
    // loop has looked at its descriptors: a flow that yields in a loop
    // cannot starve the others.
    Flow* last = ready_tail_;
    while (ready_head_ != nullptr) {
        Flow* flow = ready_head_;
        ready_head_ = flow->next_ready;
        if (ready_head_ == nullptr) ready_tail_ = nullptr;
        flow->next_ready = nullptr;
        resume(flow);
        if (flow == last) break;
    }
}

void EventLoop::resume(Flow* flow) {
    flow_set_current(flow);
    bool alive = flow->context.switch_in();
    flow_set_current(nullptr);
    if (!alive) retire(flow);
}

void EventLoop::retire(Flow* flow) {
    FlowStack stack = flow->stack;
    delete flow;
    stacks_.give_back(stack);
    live_.fetch_sub(1, std::memory_order_acq_rel);
}

int64_t EventLoop::time_to_next_deadline() const {
    int64_t earliest = deadlines_.earliest();
    if (earliest == NO_DEADLINE) return -1;
    int64_t left = earliest - monotonic_ms();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : left;
}

void EventLoop::wait_for_events(int64_t timeout_ms) {
    if (timeout_ms != 0) {
        sleeping_.store(true, std::memory_order_seq_cst);
        if (remote_count_.load(std::memory_order_seq_cst) != 0) timeout_ms = 0;
    }
    struct epoll_event events[EVENTS_PER_WAIT];
    int count = epoll_wait(epoll_fd_, events, EVENTS_PER_WAIT, static_cast<int>(timeout_ms));
    sleeping_.store(false, std::memory_order_seq_cst);
    for (int i = 0; i < count; i++) dispatch(events[i]);
}

void EventLoop::dispatch(const struct epoll_event& event) {
    if (event.data.u64 == WAKE_TOKEN) {
        uint64_t count;
        ssize_t ignored = read(wake_fd_, &count, sizeof(count));
        (void)ignored;
        return;
    }
    int fd = static_cast<int>(event.data.u64 & 0xffffffffu);
    uint32_t incarnation = static_cast<uint32_t>(event.data.u64 >> 32);
    if (fire_watch(fd, incarnation, poll_events_of(event.events))) return;
    Delivery delivery = FdRegistry::instance().deliver(fd, incarnation, this, poll_events_of(event.events));
    settle_after_report(fd, incarnation, delivery, event.events);
}

void EventLoop::settle_after_report(int fd, uint32_t incarnation, const Delivery& delivery, uint32_t reported) {
    bool kept = registered(fd, incarnation) && kept_events_[fd] != 0;
    if (!kept) {
        // One-shot: the report disarmed the descriptor; others of this loop
        // wait on it still for other events.
        if (delivery.still_wanted != 0) arm(fd, incarnation, delivery.still_wanted, false);
        return;
    }
    // A woken flow is about to use the descriptor and most likely waits on
    // it again: the registration stays. Otherwise the report was for nobody,
    // and level-triggered it would come again at every look.
    if (delivery.woke && delivery.current) return;
    uint32_t wanted = delivery.current ? epoll_events_of(delivery.still_wanted) : 0;
    if (wanted == 0) {
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        registered_[fd] = 0;
        kept_events_[fd] = 0;
    } else if ((reported & ~wanted & (EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLRDHUP)) != 0) {
        register_events(fd, incarnation, wanted, wanted);
    }
}

void EventLoop::fire_due_deadlines() {
    if (deadlines_.size() == 0) return;
    int64_t now = monotonic_ms();
    while (DeadlineNode* node = deadlines_.pop_due(now)) node->fire(node);
}

void EventLoop::cancellable_add(CancelLink* link, Waiter* waiter) {
    link->waiter = waiter;
    link->prev = nullptr;
    link->next = cancellable_;
    if (cancellable_ != nullptr) cancellable_->prev = link;
    cancellable_ = link;
    if (cancelled_) waiter->wake(WAKE_CANCELLED);
}

void EventLoop::cancellable_remove(CancelLink* link) {
    if (link->prev != nullptr) link->prev->next = link->next;
    else if (cancellable_ == link) cancellable_ = link->next;
    if (link->next != nullptr) link->next->prev = link->prev;
    link->prev = link->next = nullptr;
}

void EventLoop::cancel_waits() {
    cancelled_ = true;
    for (CancelLink* link = cancellable_; link != nullptr; link = link->next) link->waiter->wake(WAKE_CANCELLED);
}

bool EventLoop::registered(int fd, uint32_t incarnation) const {
    return static_cast<size_t>(fd) < registered_.size() && registered_[fd] == incarnation + 1;
}

void EventLoop::remember_registered(int fd, uint32_t incarnation, uint32_t kept_events) {
    if (static_cast<size_t>(fd) >= registered_.size()) {
        registered_.resize(static_cast<size_t>(fd) + 1024, 0);
        kept_events_.resize(registered_.size(), 0);
    }
    registered_[fd] = incarnation + 1;
    kept_events_[fd] = kept_events;
}

int EventLoop::arm(int fd, uint32_t incarnation, short events, bool adopted) {
    uint32_t wanted = epoll_events_of(events);
    if (!adopted) return register_events(fd, incarnation, wanted | EPOLLONESHOT, 0);
    uint32_t kept = registered(fd, incarnation) ? kept_events_[fd] : 0;
    if (kept != 0 && (kept & wanted) == wanted) return 0;
    return register_events(fd, incarnation, kept | wanted, kept | wanted);
}

int EventLoop::register_events(int fd, uint32_t incarnation, uint32_t events, uint32_t kept_events) {
    struct epoll_event wanted = {};
    wanted.events = events;
    wanted.data.u64 = pack(fd, incarnation);
    // The record may be stale (the number was closed and reused unseen):
    // epoll then says so, and the other operation is tried.
    int operation = registered(fd, incarnation) ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (epoll_ctl(epoll_fd_, operation, fd, &wanted) == 0) {
            remember_registered(fd, incarnation, kept_events);
            return 0;
        }
        if (operation == EPOLL_CTL_MOD && errno == ENOENT) operation = EPOLL_CTL_ADD;
        else if (operation == EPOLL_CTL_ADD && errno == EEXIST) operation = EPOLL_CTL_MOD;
        else return errno;
    }
    return errno;
}

int EventLoop::watch(FdWatch* watch) {
    int fd = watch->fd;
    bool adopted = false;
    if (!FdRegistry::instance().incarnation(fd, &watch->incarnation, &adopted)) return EINVAL;
    if (static_cast<size_t>(fd) >= watches_.size()) watches_.resize(static_cast<size_t>(fd) + 1024, nullptr);
    if (watches_[fd] != nullptr) return EEXIST;
    int error = arm(fd, watch->incarnation, POLLIN | POLLRDHUP, adopted);
    if (error != 0) return error;
    watches_[fd] = watch;
    watch_count_++;
    watch->watched = true;
    watch->revents = 0;
    watch->timer.fire = watch_timed_out;
    if (watch->deadline != NO_DEADLINE) deadlines_.add(&watch->timer, watch->deadline);
    return 0;
}

void EventLoop::unwatch(FdWatch* watch) {
    if (!watch->watched) return;
    watch->watched = false;
    watches_[watch->fd] = nullptr;
    watch_count_--;
    deadlines_.remove(&watch->timer);
}

// A report about a watched descriptor ends its watch; the one-shot report
// disarmed it, so a flow given the descriptor arms it anew.
bool EventLoop::fire_watch(int fd, uint32_t incarnation, short revents) {
    if (static_cast<size_t>(fd) >= watches_.size()) return false;
    FdWatch* watch = watches_[fd];
    if (watch == nullptr || watch->incarnation != incarnation) return false;
    unwatch(watch);
    watch->revents = revents;
    watch->fire(watch, WATCH_READY);
    return true;
}

void EventLoop::watch_timed_out(DeadlineNode* node) {
    FdWatch* watch = reinterpret_cast<FdWatch*>(reinterpret_cast<char*>(node) - offsetof(FdWatch, timer));
    EventLoop* loop = event_loop_current();
    if (loop != nullptr) loop->unwatch(watch);
    watch->fire(watch, WATCH_TIMED_OUT);
}

void EventLoop::run() {
    this_thread_loop = this;
    char name[16];
    snprintf(name, sizeof(name), "flow loop %d", index_);
    pthread_setname_np(pthread_self(), name);
    SignalStack signal_stack;
    int passes_without_looking = 0;
    for (;;) {
        take_remote();
        run_ready_flows();
        if (stop_requested() && !cancelled_) cancel_waits();
        if (stop_requested() && live_flows() == 0) break;
        take_remote();
        if (ready_head_ != nullptr) {
            // Flows still ready: look at the descriptors only every few
            // passes, each look being a system call.
            if (++passes_without_looking < PASSES_PER_LOOK) continue;
            wait_for_events(0);
        } else {
            wait_for_events(time_to_next_deadline());
        }
        passes_without_looking = 0;
        fire_due_deadlines();
    }
    this_thread_loop = nullptr;
}
