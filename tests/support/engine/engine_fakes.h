// Stand-ins for the engine's edges in unit tests: a virtual link driven by the test, a
// virtual adapter that records what is written, and a controller link that records every
// delivered envelope.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "engine/links/virtual_link.h"
#include "engine/quon_controller_link.h"
#include "engine/tap_dev_inf.h"

namespace testsupport {

class FakeLink : public skiffen::VirtualLink {
 public:
  FakeLink(std::shared_ptr<skiffen::VlinkDescriptor> d, std::shared_ptr<skiffen::PeerDescriptor> p)
      : VirtualLink(std::move(d), std::move(p)) {}
  ~FakeLink() override { disconnect_all(); }

  void Initialize(bool controllingIn, const std::vector<std::string>& excluded) override;
  void Disconnect() override;
  void SetupLocalICE() override {}
  void SetupRemoteICE() override { ++remoteIceCalls; }
  void RemoteCasCollectionDone() override { ++casDoneCalls; }
  void AddRemoteCandidates(const std::string& candidates) override {
    remoteCandidates = candidates;
  }

  // Test controls: what the real link's threads would do.
  void GoUp(bool direct = true);
  void GoDown();
  // Goes down as a link whose peer fell silent right after traffic, every kind silent at once.
  void GoSilent();
  void Gather(const std::string& candidateText, bool done);
  void SetConnecting(bool value, int64_t start) {
    connecting = value;
    startTime = start;
  }
  void Receive(const std::vector<uint8_t>& wholeFrame);
  // Whether the peer is heard on this link (whatever the window).
  bool HeardWithin(int64_t) const override { return heard; }
  // The addresses Initialize was told to leave out of ICE.
  const std::vector<std::string>& Excluded() const { return excludedAddresses; }

  bool failInitialize = false;
  std::atomic<bool> heard{true};
  int remoteIceCalls = 0;
  int casDoneCalls = 0;
  int disconnects = 0;
  std::string remoteCandidates;
};

// Every FakeLink that the fake factory made, by kind, for the test to drive.
struct FakeLinkRegistry {
  std::vector<std::shared_ptr<FakeLink>> made;
  std::shared_ptr<FakeLink> Kind(const std::string& name) const;
  // Installs a link factory that makes FakeLinks and records them here; `fail` names kinds
  // whose creation throws.
  void Install(std::vector<std::string> fail = {});
  static void Uninstall();
};

class FakeTapDev : public skiffen::TapDevInf {
 public:
  void Open(const skiffen::TapDescriptor& d) override {
    descriptor = d;
    opened++;
  }
  void Close() override { closed++; }
  void Up() override {
    ups++;
    running = true;
  }
  void Down() override {
    downs++;
    running = false;
  }
  // As the device: the frame goes back to the frame pool (counted), refused when not running.
  int Read(std::unique_ptr<skiffen::TapFrame> frame) override;
  int Write(std::unique_ptr<skiffen::TapFrame> frame) override;
  std::uint32_t Ip4() const override { return 0; }
  std::uint16_t SetMtu(const skiffen::TapDescriptor&, std::uint16_t mtu) override { return mtu; }
  std::uint16_t Mtu() const override { return 1400; }
  bool SupportsPmtu() const override { return false; }
  bool UpdateGwInterface(const std::string&, bool) override { return false; }
  bool UpdateRoute(const std::string& route, std::uint8_t prefix, const skiffen::TapDescriptor&,
                   bool ipv4, bool add) override;

  // Hands a packet to the tunnel in a new frame, as the device does.
  void Inject(const std::vector<uint8_t>& packet);
  // Hands packets to the tunnel as the pieces of one large segment read from the device.
  void InjectGroup(const std::vector<std::vector<uint8_t>>& packets);
  std::vector<std::vector<uint8_t>> TakeWritten();
  // Frames the tunnel gave back through Read.
  std::uint64_t FramesGivenBack() const { return givenBack.load(); }

  skiffen::TapDescriptor descriptor;
  int opened = 0, closed = 0, ups = 0, downs = 0;
  bool failRoutes = false;
  std::atomic<bool> refuseWrites{false};  // Write refuses (returns 1) and drops the frame
  std::vector<std::string> routeCalls;    // "+10.1.0.0/24" or "-..."

 private:
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> givenBack{0};
  mutable std::mutex mutex;
  std::vector<std::vector<uint8_t>> written;
};

class RecordingLink : public skiffen::QuonControllerLink {
 public:
  void Deliver(const Json::Value& control) override;
  void SetDispatch(skiffen::QuonControllerDispatch* d) override { dispatch = d; }
  std::vector<Json::Value> Take();
  // Envelopes whose request (or response) carries "Command" == command.
  std::vector<Json::Value> Commands(const std::string& command);
  skiffen::QuonControllerDispatch* dispatch = nullptr;

 private:
  std::mutex mutex;
  std::vector<Json::Value> delivered;
};

}  // namespace testsupport
