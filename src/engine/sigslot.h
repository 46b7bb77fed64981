// Typed signals and their listeners: an engine object reports an event by emitting a signal,
// which calls the connected member functions of its listeners at once, on the emitting thread.
//
// Either side may be destroyed at any time: a listener leaving removes its connections from
// every signal, a signal leaving removes itself from every listener, so a destroyed object is
// never called. signal<> has no lock; locked_signal<> guards every operation, emission
// included, with its own recursive lock. Listeners guard their list of signals with a small
// mutex of their own, which is never held while a signal's lock is requested (lock order:
// signal, then listener).
//
// A listener that may be destroyed on another thread than the one emitting to it must call
// disconnect_all() at the start of its own destructor: by the time the base class runs it,
// the derived part that a running slot uses is already gone. A slot must not destroy the
// signal that is calling it.
#pragma once

#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <set>
#include <vector>

namespace sigslot {

// No lock: signal and listeners are used by one thread at a time.
class single_threaded {
 public:
  void lock() {}
  void unlock() {}
};

// One recursive lock per signal, so a slot may emit, connect or disconnect on the signal
// that is calling it.
class multi_threaded {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

class _signal_base_interface;

// The listener as signals see it: three operations held as plain function pointers.
class has_slots_interface {
 public:
  void signal_connect(_signal_base_interface* sender) { add_sender_(this, sender); }
  void signal_disconnect(_signal_base_interface* sender) { remove_sender_(this, sender); }
  void disconnect_all() { disconnect_all_(this); }

 protected:
  using sender_fn = void (*)(has_slots_interface*, _signal_base_interface*);
  using disconnect_all_fn = void (*)(has_slots_interface*);

  has_slots_interface(sender_fn add, sender_fn remove, disconnect_all_fn all)
      : add_sender_(add), remove_sender_(remove), disconnect_all_(all) {}
  virtual ~has_slots_interface() = default;

 private:
  const sender_fn add_sender_;
  const sender_fn remove_sender_;
  const disconnect_all_fn disconnect_all_;
};

// The signal as listeners see it.
class _signal_base_interface {
 public:
  // Removes every connection to the listener.
  void slot_disconnect(has_slots_interface* listener) { drop_slot_(this, listener); }
  // Appends, for every connection to `from`, a copy bound to `to`.
  void slot_duplicate(const has_slots_interface* from, has_slots_interface* to) {
    copy_slots_(this, from, to);
  }

 protected:
  using drop_fn = void (*)(_signal_base_interface*, has_slots_interface*);
  using copy_fn = void (*)(_signal_base_interface*, const has_slots_interface*,
                           has_slots_interface*);

  _signal_base_interface(drop_fn drop, copy_fn copy) : drop_slot_(drop), copy_slots_(copy) {}
  ~_signal_base_interface() = default;

 private:
  const drop_fn drop_slot_;
  const copy_fn copy_slots_;
};

template <class Policy = single_threaded>
class has_slots : public has_slots_interface {
 public:
  has_slots() : has_slots_interface(&add_sender, &remove_sender, &disconnect_all_senders) {}
  // A copy listens to every signal the original listens to.
  has_slots(const has_slots& other) : has_slots() {
    for (auto* sender : other.senders()) sender->slot_duplicate(&other, this);
  }
  has_slots& operator=(const has_slots&) = delete;
  ~has_slots() override { disconnect_all(); }

  // The signals connected to this listener (a snapshot).
  std::vector<_signal_base_interface*> senders() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return {senders_.begin(), senders_.end()};
  }

 private:
  static void add_sender(has_slots_interface* self, _signal_base_interface* sender) {
    auto* me = static_cast<has_slots*>(self);
    std::lock_guard<std::mutex> guard(me->mutex_);
    me->senders_.insert(sender);
  }
  static void remove_sender(has_slots_interface* self, _signal_base_interface* sender) {
    auto* me = static_cast<has_slots*>(self);
    std::lock_guard<std::mutex> guard(me->mutex_);
    me->senders_.erase(sender);
  }
  // The set is moved out before the signals are told, so no signal lock is requested while
  // this listener's mutex is held; a slot that connects meanwhile is caught by the loop.
  static void disconnect_all_senders(has_slots_interface* self) {
    auto* me = static_cast<has_slots*>(self);
    for (;;) {
      std::set<_signal_base_interface*> senders;
      {
        std::lock_guard<std::mutex> guard(me->mutex_);
        if (me->senders_.empty()) return;
        senders.swap(me->senders_);
      }
      for (auto* sender : senders) sender->slot_disconnect(me);
    }
  }

  mutable std::mutex mutex_;  // guards senders_
  std::set<_signal_base_interface*> senders_;
};

template <class Policy, typename... Args>
class signal_with_thread_policy : public _signal_base_interface {
 public:
  signal_with_thread_policy() : _signal_base_interface(&drop_slot, &copy_slots) {}
  signal_with_thread_policy(const signal_with_thread_policy&) = delete;
  signal_with_thread_policy& operator=(const signal_with_thread_policy&) = delete;
  ~signal_with_thread_policy() { disconnect_all(); }

  // Appends a connection; connecting the same listener twice makes two calls per emission.
  template <class Dest>
  void connect(Dest* listener, void (Dest::*method)(Args...)) {
    static_assert(sizeof(method) <= kMethodSize, "member function pointer too large");
    std::lock_guard<Policy> guard(policy_);
    connection c;
    c.thunk = &call<Dest>;
    c.listener = listener;
    std::memcpy(c.method, &method, sizeof(method));
    connections_.push_back(c);
    static_cast<has_slots_interface*>(listener)->signal_connect(this);
  }

  // Calls every connected slot in connection order. A slot may disconnect or destroy any
  // listener of this signal (its own included), and in the locked kind emit it again.
  void emit(Args... args) {
    std::lock_guard<Policy> guard(policy_);
    emission frame{connections_.begin(), emissions_};
    emissions_ = &frame;
    struct Pop {
      signal_with_thread_policy* self;
      emission* outer;
      ~Pop() { self->emissions_ = outer; }
    } pop{this, frame.outer};
    while (frame.next != connections_.end()) {
      const auto current = frame.next;
      ++frame.next;  // moved on first, so the slot may remove its own connection
      current->thunk(*current, args...);
    }
  }
  void operator()(Args... args) { emit(args...); }

  void disconnect_all() {
    std::lock_guard<Policy> guard(policy_);
    while (!connections_.empty()) {
      has_slots_interface* listener = connections_.front().listener;
      erase(connections_.begin());
      listener->signal_disconnect(this);
    }
  }

  // Removes every connection to one listener and tells it.
  void disconnect(has_slots_interface* listener) {
    std::lock_guard<Policy> guard(policy_);
    remove_listener(listener);
    listener->signal_disconnect(this);
  }

  bool is_empty() const {
    std::lock_guard<Policy> guard(policy_);
    return connections_.empty();
  }
  size_t connection_count() const {
    std::lock_guard<Policy> guard(policy_);
    return connections_.size();
  }

 private:
  static constexpr size_t kMethodSize = 2 * sizeof(void*);

  struct connection {
    void (*thunk)(const connection&, Args...);
    has_slots_interface* listener;
    alignas(void*) unsigned char method[kMethodSize];
  };
  using iterator = typename std::list<connection>::iterator;

  // One per running emission (emissions nest when a slot emits again): the next connection
  // that emission will call.
  struct emission {
    iterator next;
    emission* outer;
  };

  template <class Dest>
  static void call(const connection& c, Args... args) {
    void (Dest::*method)(Args...);
    std::memcpy(&method, c.method, sizeof(method));
    Dest* listener = static_cast<Dest*>(c.listener);
    (listener->*method)(args...);  // `c` may be gone once this returns
  }

  // Erases one connection, moving every running emission that would call it next past it.
  void erase(iterator it) {
    for (emission* e = emissions_; e != nullptr; e = e->outer) {
      if (e->next == it) ++e->next;
    }
    connections_.erase(it);
  }

  void remove_listener(has_slots_interface* listener) {
    for (auto it = connections_.begin(); it != connections_.end();) {
      const auto current = it++;
      if (current->listener == listener) erase(current);
    }
  }

  static void drop_slot(_signal_base_interface* base, has_slots_interface* listener) {
    auto* self = static_cast<signal_with_thread_policy*>(base);
    std::lock_guard<Policy> guard(self->policy_);
    self->remove_listener(listener);
  }

  static void copy_slots(_signal_base_interface* base, const has_slots_interface* from,
                         has_slots_interface* to) {
    auto* self = static_cast<signal_with_thread_policy*>(base);
    std::lock_guard<Policy> guard(self->policy_);
    bool copied = false;
    const auto end = self->connections_.end();
    std::vector<connection> copies;
    for (auto it = self->connections_.begin(); it != end; ++it) {
      if (it->listener != from) continue;
      connection c = *it;
      c.listener = to;
      copies.push_back(c);
      copied = true;
    }
    for (const auto& c : copies) self->connections_.push_back(c);
    if (copied) to->signal_connect(self);
  }

  mutable Policy policy_;
  std::list<connection> connections_;
  emission* emissions_ = nullptr;
};

template <typename... Args>
using signal = signal_with_thread_policy<single_threaded, Args...>;

template <typename... Args>
using locked_signal = signal_with_thread_policy<multi_threaded, Args...>;

}  // namespace sigslot
