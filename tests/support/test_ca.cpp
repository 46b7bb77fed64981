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

void issue(const std::string& dir, const std::string& name, const std::string& cn,
           const std::string& extensions) {
  const std::string key = dir + "/" + name + ".key";
  const std::string csr = dir + "/" + name + ".csr";
  const std::string ext = dir + "/" + name + ".ext";
  writeFile(ext, extensions);
  openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
           "/CN=" + cn});
  openssl({"x509", "-req", "-in", csr, "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
           "-CAcreateserial", "-out", dir + "/" + name + ".pem", "-days", "2", "-sha256",
           "-extfile", ext});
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

  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca.caKey, "-out",
           ca.caCert, "-days", "2", "-sha256", "-subj", "/CN=orvane test CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  std::string sans = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const auto& s : extraSans) sans += "," + s;
  issue(dir, "server", "localhost",
        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\nsubjectAltName=" + sans + "\n");
  issue(dir, "client", "orvane-test-client",
        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=clientAuth\n");
  return ca;
}

std::string TestCa::readFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace testsupport
