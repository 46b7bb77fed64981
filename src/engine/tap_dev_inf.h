// skiffen::TapDevInf: the tunnel's view of its virtual network adapter, which reads the
// device's IP packets into frames and writes frames back as packets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/descriptors.h"
#include "engine/tap_frame.h"
#include "runtime/sys_exception.h"

namespace skiffen {

// A thread that already waits on descriptors of its own (a link's receive thread, or the loop
// thread that reads an idle link's pair) reads the adapter in place of the adapter's receive
// thread while it holds the lease, so that one thread both sends what the device gives and
// writes what the peer sends, and a packet's answer finds that thread awake instead of waking
// another one. Released by Release or by destruction; the adapter's receive thread then reads
// again.
class TapReadLease {
 public:
  // ReadBurst and Resume: the adapter has stopped or its device failed. Poll the descriptor
  // no more, and Release the lease so that the adapter's receive thread deals with it.
  static constexpr int kStopped = -1;
  // ReadBurst: traffic is heavy, and the adapter's receive thread reads again, in parallel
  // with the holder's own work. Poll the descriptor no more, and call Resume now and then.
  static constexpr int kBusy = -2;
  // ReadBurst and Resume: another holder has the reading now (it took it from a lease that
  // lets others take it, or asked while this one had handed it back). Poll the descriptor no
  // more and Release the lease; the holder may ask the adapter for a new one later.
  static constexpr int kTaken = -3;

  virtual ~TapReadLease() = default;
  // A descriptor of the lease's own that polls readable while the device holds packets.
  virtual int Fd() const = 0;
  // Reads and delivers up to `limit` packets that the device holds, on the calling thread,
  // and answers how many, or kStopped, kBusy or kTaken. A packet that comes after a quiet
  // spell ends the burst: whatever follows it is read once the descriptor polls readable.
  virtual int ReadBurst(std::uint32_t limit) = 0;
  // After kBusy: 1 when the reading is back with the holder (traffic is light again; poll
  // the descriptor again), 0 while it is not, kStopped, or kTaken when another holder reads.
  // Never waits for the adapter's reading.
  virtual int Resume() = 0;
  // Hands reading back to the adapter's receive thread for good; idempotent.
  virtual void Release() = 0;
  // From here on the next request for the reading (a busy link's receive thread, another
  // link's loop) takes it from this lease, whose next ReadBurst answers kTaken.
  virtual void LetOthersTake() {}

  // Called on the reading thread by whoever takes the packets read when it had to wait for
  // room (or refused a packet): a holder's burst then ends with kBusy, so that the adapter's
  // own thread does the waiting instead of the holder's other work, and the reading stays
  // there while such waits go on.
  static void NoteBackPressure() { tlsBackPressure = true; }
  // Whether back-pressure was noted on this thread since the last call; clears the note.
  static bool TakeBackPressure() {
    const bool noted = tlsBackPressure;
    tlsBackPressure = false;
    return noted;
  }

 private:
  static inline thread_local bool tlsBackPressure = false;
};

class TapDevInf {
 public:
  // Called on the adapter's own threads, without any adapter lock held.
  using Completion = std::function<void(std::unique_ptr<TapFrame>)>;

  virtual ~TapDevInf() = default;

  // Creates the adapter with the descriptor's name, addresses and MTU.
  virtual void Open(const TapDescriptor& descriptor) = 0;
  // Removes the adapter's addresses.
  virtual void Close() = 0;
  // Starts the receive and send threads and adds the descriptor's routes.
  virtual void Up() = 0;
  // Stops the threads.
  virtual void Down() = 0;
  // Gives the adapter a frame armed for receiving (a new one, or one the tunnel is done with);
  // 0 accepted, 1 refused when not running (the frame is then deleted). An adapter may keep it
  // for a later packet or let it go: the Linux device reads each packet into a new frame from
  // the frame pool, so a frame given here goes straight back to that pool.
  virtual int Read(std::unique_ptr<TapFrame> frame) = 0;
  // Queues a frame whose I/O view holds a packet for the adapter; 0 queued, 1 refused
  // (the frame is then deleted).
  virtual int Write(std::unique_ptr<TapFrame> frame) = 0;
  // Like Write, but when nothing waits to be written the packet is written at once on the
  // calling thread (its completion runs there too), which spares the wake-up of the send
  // thread; otherwise it is queued behind the others. Adapters without that path queue it.
  virtual int WriteHereIfIdle(std::unique_ptr<TapFrame> frame) { return Write(std::move(frame)); }
  // The adapter's IPv4 address, network byte order.
  virtual std::uint32_t Ip4() const = 0;
  // Sets the device's MTU; the value actually set (an adapter raises one below its minimum).
  virtual std::uint16_t SetMtu(const TapDescriptor& descriptor, std::uint16_t mtu) = 0;
  // The MTU as the descriptor given to Open states it.
  virtual std::uint16_t Mtu() const = 0;
  // Whether the tunnel should run path-MTU discovery over this adapter.
  virtual bool SupportsPmtu() const = 0;
  // The device's reading for one other thread at a time, while the adapter runs; nullptr
  // when it is lent already, stopped, or the adapter has no such reading.
  virtual std::unique_ptr<TapReadLease> LendReader() { return nullptr; }
  // Points a gateway's traffic at its outside interface; false when not supported.
  virtual bool UpdateGwInterface(const std::string& interfaceName, bool natDisabled) = 0;
  // Adds (add true) or deletes an on-link route through the adapter; false on failure.
  virtual bool UpdateRoute(const std::string& route, std::uint8_t prefixLength,
                           const TapDescriptor& descriptor, bool ipv4, bool add) = 0;
  // After the device was lost (see SetDeviceLost): makes it anew with the name, addresses
  // and MTU given to Open and starts its threads again; the routes are the caller's to add.
  // Throws when the device cannot be made (the adapter then stays stopped and may be asked
  // again). Adapters whose device cannot be lost do not support it.
  virtual void Reopen() {
    throw SKIFFEN_EXCEPTION_NOERR("the adapter cannot make its device again");
  }

  // Set by the tunnel before Up: where received and written frames go.
  void SetReadCompletion(Completion completion) { readCompletion = std::move(completion); }
  void SetWriteCompletion(Completion completion) { writeCompletion = std::move(completion); }
  // Set by the tunnel before Up: called on the receiving thread when the device has no more
  // packets for now, before that thread waits (and when it ends), so that work held for a
  // burst of packets can be finished.
  void SetReadIdle(std::function<void()> idle) { readIdle = std::move(idle); }
  // Set by the tunnel before Up: called on the receiving thread with true before and false
  // after the packets that one large segment from the device was split into, so that they
  // can be queued together.
  void SetReadGroup(std::function<void(bool)> group) { readGroup = std::move(group); }
  // Set by the tunnel before Up: called once on the adapter's receive thread when the device
  // is found gone (deleted from outside the program), after the adapter stopped; it must not
  // wait for the adapter. Reopen makes the device again.
  void SetDeviceLost(std::function<void()> lost) { deviceLost = std::move(lost); }

 protected:
  Completion readCompletion;
  Completion writeCompletion;
  std::function<void()> readIdle;
  std::function<void(bool)> readGroup;
  std::function<void()> deviceLost;
};

}  // namespace skiffen
