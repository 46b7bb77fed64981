// The test controller as a fixture: starts tests/support/controller/test_controller.py over
// HTTPS on a free loopback port with a fresh test CA, and talks to its control API.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_ca.h"

namespace testsupport {

class NetNs;

class TestController {
 public:
  // extraSans: further names of the server certificate, e.g. "DNS:controller.test".
  explicit TestController(const std::vector<std::string>& extraSans = {});
  // The controller inside a network namespace (on its loopback); the control API is called
  // from a thread in that namespace. The namespace must outlive the controller.
  explicit TestController(const NetNs& netns, const std::vector<std::string>& extraSans = {});
  // The same, listening on `listenHost` (e.g. "0.0.0.0": reachable from other namespaces routed
  // to this one; the certificate then needs those addresses in extraSans). The control API
  // still goes to 127.0.0.1.
  TestController(const NetNs& netns, const std::vector<std::string>& extraSans,
                 const std::string& listenHost);
  ~TestController();
  TestController(const TestController&) = delete;
  TestController& operator=(const TestController&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string baseUrl() const;
  // The PEM file of the CA that signed the controller's certificate.
  const std::string& caFile() const { return ca_.caCert; }
  const TestCa& ca() const { return ca_; }

  // Control API; each throws std::runtime_error when the controller does not answer 200.
  void reset();
  void script(const Json::Value& rule);  // one rule object (see test_controller.py)
  void unscript();                       // forgets every rule; the organisation stays
  Json::Value requests();                // every recorded request, oldest first
  // The recorded requests whose path starts with `prefix`.
  std::vector<Json::Value> requestsTo(const std::string& prefix);
  Json::Value state();
  void setState(const Json::Value& members);
  // A device joins the organisation ({"vexoName", "vexoIpV4", "vexoIpV6", "v2lans", "user"}):
  // the device list names it to every other device from now on, and the controller sends the
  // organisation's push on the organisation's topics (through the push relay, when set).
  void addMember(const Json::Value& member);
  // Push registrations name this broker and hand out this certificate material
  // ({"trustCert", "cert", "privateKeyPksc8"}); topics are the organisation's defaults
  // ("dev", "user", "org").
  void setPushBroker(const std::string& serverUri, const Json::Value& cert);
  // How the relay treats a device's posts: Checked as a sound controller does (only "SIP" and
  // "LINK_ERROR" bodies, "SenderId" set to the posting device), Unchecked as posted (a
  // controller that checks nothing: what the client does on its own).
  enum class Relay { Checked, Unchecked };
  // Device-to-device pushes posted by device `from` (made a device of user `fromUser`, which
  // runs no service) to device `to`, relayed like any other post: a hostile peer.
  void forgePushes(const std::string& from, const std::string& fromUser, const std::string& to,
                   const std::vector<Json::Value>& messages, Relay relay = Relay::Checked);
  std::string log() const { return process_ ? process_->log() : std::string(); }

 private:
  Json::Value call(const std::string& method, const std::string& path, const Json::Value& body);
  void start();

  TempDir dir_;
  TestCa ca_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  const NetNs* netns_ = nullptr;
  std::string listenHost_ = "127.0.0.1";
};

}  // namespace testsupport
