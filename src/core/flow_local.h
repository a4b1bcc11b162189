#pragma once
// Per-flow state. What code keeps per thread (a cached table slot, the client
// id its log lines print) must be per flow once many flows share a thread:
// each flow carries a small store, and so does every plain thread. A
// FlowLocal reads and writes the store of whatever runs: the current flow, or
// else the calling thread.
//
// Values are small and trivially copyable (an index, an id, a pointer);
// nothing is destroyed when a flow ends.

#include <cstdint>
#include <cstring>
#include <type_traits>

constexpr int FLOW_LOCAL_SLOTS = 16;

struct LocalStore {
    uint64_t values[FLOW_LOCAL_SLOTS] = {};
    uint32_t set_mask = 0;  // slots written since the store was made
};

// The store of the running flow, or of the calling thread outside flows.
LocalStore& current_locals();
// Makes `store` the current one for this thread (null: the thread's own)
// and returns the previous choice. The loop does this around each flow; a
// helper thread does it for the flow whose call it runs.
LocalStore* locals_switch_to(LocalStore* store);

// Hands out slot numbers; the process aborts when more are asked for than
// FLOW_LOCAL_SLOTS, a fault found at the first start.
int flow_local_key_create();

template <typename T>
class FlowLocal {
    static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= sizeof(uint64_t),
                  "a flow-local value is small and trivially copyable");

public:
    explicit FlowLocal(T initial = T()) : key_(flow_local_key_create()), initial_(initial) {}

    T get() const {
        const LocalStore& store = current_locals();
        if (!(store.set_mask & bit())) return initial_;
        T value;
        memcpy(&value, &store.values[key_], sizeof(T));
        return value;
    }

    void set(T value) const {
        LocalStore& store = current_locals();
        store.values[key_] = 0;
        memcpy(&store.values[key_], &value, sizeof(T));
        store.set_mask |= bit();
    }

    // Back to the initial value for the current flow or thread.
    void reset() const { current_locals().set_mask &= ~bit(); }

private:
    uint32_t bit() const { return uint32_t(1) << key_; }

    const int key_;
    const T initial_;
};

// Runs a stretch of code with another store current (a helper thread
// working for a parked flow).
class LocalStoreScope {
public:
    explicit LocalStoreScope(LocalStore* store) : previous_(locals_switch_to(store)) {}
    ~LocalStoreScope() { locals_switch_to(previous_); }
    LocalStoreScope(const LocalStoreScope&) = delete;
    LocalStoreScope& operator=(const LocalStoreScope&) = delete;

private:
    LocalStore* previous_;
};
