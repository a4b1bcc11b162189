#pragma once
// Request slots: the per-request state a feature keeps on a connection,
// instead of fields of its own in CONNECTION_T. A feature declares one
// state type, derived from RequestSlot, and reaches it with
// request_slot<State>(connection) (net/connection.h). The state is made on first use on a
// connection and lives until the connection is freed; the road calls
// Reset() on every slot a connection holds once each request is over, so a
// request never sees what the one before it left.
//
//     struct ProbeRequest : RequestSlot {
//         int seen = 0;
//         void Reset() override { seen = 0; }
//     };
//     ProbeSection::ProbeSection() : ... { request_slot_reserve<ProbeRequest>(); }
//     ... request_slot<ProbeRequest>(connection).seen++;
//
// A slot belongs to the connection's owner like every other part of the
// record, so it takes no lock.

#include <cstddef>

struct CONNECTION_T;

class RequestSlot {
public:
    virtual ~RequestSlot() = default;
    // Back to the state before any request.
    virtual void Reset() = 0;
};

// How many slot types one process may have.
constexpr size_t REQUEST_SLOTS_MAX = 32;

// The slots of one connection, indexed by their type's number.
class RequestSlots {
public:
    RequestSlots() = default;
    ~RequestSlots();
    RequestSlots(const RequestSlots&) = delete;
    RequestSlots& operator=(const RequestSlots&) = delete;

    RequestSlot* Get(size_t index) const { return index < REQUEST_SLOTS_MAX ? held[index] : nullptr; }
    // Keeps the slot (taking it over) under the number.
    void Put(size_t index, RequestSlot* slot);
    // Resets every slot held.
    void ResetAll();

private:
    RequestSlot* held[REQUEST_SLOTS_MAX] = {};
    size_t used = 0;  // one past the highest number held
};

// The next free slot number; running out of numbers is a fatal state (a
// build with more slot types than REQUEST_SLOTS_MAX).
size_t request_slot_number_take();

// The number of the slot type, taken on first call.
template <class State>
size_t request_slot_number() {
    static const size_t number = request_slot_number_take();
    return number;
}

// Takes the type's number at construction, so that a build with too many
// slot types stops at start-up rather than on a request.
template <class State>
void request_slot_reserve() {
    (void)request_slot_number<State>();
}

// The connection's slot of the type, made on first use.
template <class State>
State& request_slot(RequestSlots& slots) {
    size_t number = request_slot_number<State>();
    RequestSlot* slot = slots.Get(number);
    if (slot == nullptr) {
        slot = new State();
        slots.Put(number, slot);
    }
    return static_cast<State&>(*slot);
}
