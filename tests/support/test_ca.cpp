#include "test_ca.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "child_process.h"

namespace testsupport {

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (runCommand(argv, &out) != 0) {
    throw std::runtime_error("openssl " + args.front() + " failed: " + out);
  }
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

// The keys of every certificate: P-256, which TLS servers and clients take as readily as RSA
// and which takes a millisecond to make, where an RSA-2048 key takes a tenth of a second or
// more of a small machine's CPU, three times in every test that starts a controller or broker.
const std::vector<std::string> kNewKey{"-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1"};

std::vector<std::string> withNewKey(std::vector<std::string> head,
                                    const std::vector<std::string>& tail) {
  head.insert(head.end(), kNewKey.begin(), kNewKey.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

TestCa TestCa::create(const std::string& dir, const std::vector<std::string>& extraSans) {
  TestCa ca;
  ca.dir = dir;
  ca.caCert = dir + "/ca.pem";
  ca.caKey = dir + "/ca.key";
  ca.serverCert = dir + "/server.pem";
  ca.serverKey = dir + "/server.key";
  ca.clientCert = dir + "/client.pem";
  ca.clientKey = dir + "/client.key";

  openssl(withNewKey({"req", "-x509"},
                     {"-nodes", "-keyout", ca.caKey, "-out", ca.caCert, "-days", "2", "-sha256",
                      "-subj", "/CN=orvane test CA", "-addext",
                      "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"}));
  std::string sans = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const auto& s : extraSans) sans += "," + s;
  ca.issue("server", "localhost", "serverAuth", sans);
  ca.issue("client", "orvane-test-client", "clientAuth");
  return ca;
}

std::pair<std::string, std::string> TestCa::issue(const std::string& name, const std::string& cn,
                                                  const std::string& usage,
                                                  const std::string& sans) const {
  const std::string key = dir + "/" + name + ".key";
  const std::string cert = dir + "/" + name + ".pem";
  const std::string csr = dir + "/" + name + ".csr";
  const std::string ext = dir + "/" + name + ".ext";
  std::string extensions = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                           "extendedKeyUsage=" + usage + "\n";
  if (!sans.empty()) extensions += "subjectAltName=" + sans + "\n";
  writeFile(ext, extensions);
  openssl(withNewKey({"req", "-new"}, {"-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + cn}));
  openssl({"x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-out",
           cert, "-days", "2", "-sha256", "-extfile", ext});
  return {key, cert};
}

std::string TestCa::readFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace testsupport
