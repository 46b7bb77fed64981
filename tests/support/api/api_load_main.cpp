// api_load: a load test of the local API. Starts orvane-service in a network namespace of its
// own (API on 127.0.0.1:5802 there, generated key, long polls of 2 seconds), runs N clients
// for S seconds on "/status" and "/notification" (half each, keep-alive connections), and
// prints requests per second and latency percentiles per route, the failed requests and the
// service's open descriptors before and after. Exit code 0 only without failed requests and
// without growth of open descriptors. Needs root.
// Usage: api_load [--clients N] [--seconds S] [--service PATH] [--route PATH (for /status)]
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/ui_credentials.h"
#include "runtime/core_utils.h"
#include "support/api/api_harness.h"
#include "support/netns.h"
#include "support/service/service_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  int route = 0;
  long status = 0;
  int curlCode = 0;
  std::int64_t micros = 0;
};

std::string kRoutes[] = {"/status", "/notification"};

bool expected(int route, long status) {
  if (route == 0) return status == 200;
  return status == 200 || status == 408 || status == 429;  // the long poll's answers
}

// The service's open descriptors and what each one is.
std::map<std::string, std::string> descriptors(pid_t pid) {
  std::map<std::string, std::string> found;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[512] = {0};
    const ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
    found[entry->d_name] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
  }
  closedir(dir);
  return found;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One client: its own keep-alive connection, requests until the deadline.
void runClient(const std::string& nsPath, int route, const std::string& key, Clock::time_point end,
               std::vector<Sample>& samples) {
  const int fd = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot enter %s: %s\n", nsPath.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return;
  }
  close(fd);
  CURL* easy = curl_easy_init();
  const std::string url = std::string("https://127.0.0.1:") +
                          std::to_string(testsupport::ApiHarness::kPort) + kRoutes[route];
  curl_slist* headers = curl_slist_append(nullptr, ("Auth-Key: " + key).c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  while (Clock::now() < end) {
    Sample sample;
    sample.route = route;
    const auto start = Clock::now();
    sample.curlCode = curl_easy_perform(easy);
    sample.micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &sample.status);
    samples.push_back(sample);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}

std::int64_t percentile(std::vector<std::int64_t>& values, double p) {
  if (values.empty()) return 0;
  const std::size_t index =
      std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 200;
  int seconds = 30;
  std::string service = testsupport::ServiceFixture::serviceProgram();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--clients") clients = std::atoi(argv[i + 1]);
    if (option == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (option == "--service") service = argv[i + 1];
    if (option == "--route") kRoutes[0] = argv[i + 1];  // in place of "/status"
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testsupport::ServiceFixture fixture;
  Json::Value sections;
  sections["UI"]["auth"] = "";
  sections["UI"]["Port"] = testsupport::ApiHarness::kPort;
  sections["UI"]["TimeoutSeconds"] = 7;  // long polls of 2 seconds
  // All clients are one local user: the caps that guard against other users' floods are set
  // above the load, which measures throughput.
  sections["UI"]["MaxConnections"] = clients + 16;
  sections["UI"]["MaxConnectionsPerUser"] = clients + 16;
  sections["Logger"]["LogLevel"] = "ERROR";
  fixture.writeConfig(sections);
  testsupport::NetNs ns("apiload");
  testsupport::ChildProcess::Options options;
  options.workDir = fixture.dir();
  options.logFile = fixture.file("out.log");
  auto process = ns.start({service}, options);

  const std::string keyFile = fixture.file(core::UiCredentials::kAuthKeyFile);
  std::string key;
  const auto ready = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < ready) {
    std::ifstream in(keyFile);
    std::getline(in, key);
    testsupport::ApiReply reply;
    if (!key.empty()) {
      testsupport::ApiRequest request;
      request.path = "/status";
      request.key = key;
      ns.runOnThread([&] { reply = testsupport::performApiRequest(request); });
      if (reply.status == 200) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (key.empty()) {
    std::fprintf(stderr, "the service did not start serving:\n%s\n", process->log().c_str());
    return 2;
  }
  // A short warm-up, so that what the service opens once (log files, caches) is counted before.
  {
    std::vector<Sample> warmup;
    std::thread client(runClient, "/run/netns/" + ns.name(), 0, key,
                       Clock::now() + std::chrono::seconds(1), std::ref(warmup));
    client.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const auto before = descriptors(process->pid());

  const std::string nsPath = "/run/netns/" + ns.name();
  std::vector<std::vector<Sample>> perClient(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(runClient, nsPath, i % 2, key, end,
                         std::ref(perClient[static_cast<std::size_t>(i)]));
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The server closes the connections the clients closed; give a busy machine time for it.
  auto after = descriptors(process->pid());
  const auto settled = Clock::now() + std::chrono::seconds(15);
  while (after.size() > before.size() && Clock::now() < settled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = descriptors(process->pid());
  }

  long failures = 0;
  std::printf("api_load: %d clients, %.1f s, load average before the end: ", clients, elapsed);
  {
    std::ifstream load("/proc/loadavg");
    std::string text;
    std::getline(load, text);
    std::printf("%s\n", text.c_str());
  }
  for (int route = 0; route < 2; ++route) {
    std::vector<std::int64_t> latencies;
    std::map<long, long> statuses;
    long routeFailures = 0;
    for (const auto& samples : perClient) {
      for (const Sample& sample : samples) {
        if (sample.route != route) continue;
        latencies.push_back(sample.micros);
        ++statuses[sample.status];
        if (sample.curlCode != 0 || !expected(route, sample.status)) ++routeFailures;
      }
    }
    failures += routeFailures;
    // The long poll's waits are deliberate; its latency figures cover the immediate answers.
    std::vector<std::int64_t> immediate;
    for (const auto& samples : perClient) {
      for (const Sample& sample : samples) {
        if (sample.route == route && sample.status != 408 && sample.status != 200) {
          immediate.push_back(sample.micros);
        }
      }
    }
    std::vector<std::int64_t>& figures = route == 0 ? latencies : immediate;
    std::printf("%-14s requests %zu (%.0f/s), failed %ld, p50 %.2f ms, p99 %.2f ms, statuses:",
                kRoutes[route].c_str(), latencies.size(),
                static_cast<double>(latencies.size()) / elapsed, routeFailures,
                static_cast<double>(percentile(figures, 0.50)) / 1000.0,
                static_cast<double>(percentile(figures, 0.99)) / 1000.0);
    for (const auto& entry : statuses) std::printf(" %ld:%ld", entry.first, entry.second);
    std::printf("\n");
  }
  std::printf("open descriptors of the service: %zu before, %zu after\n", before.size(),
              after.size());
  for (const auto& entry : after) {
    if (before.count(entry.first) == 0 || before.at(entry.first) != entry.second) {
      std::printf("  new: %s -> %s\n", entry.first.c_str(), entry.second.c_str());
    }
  }
  process->stop();
  curl_global_cleanup();
  return failures == 0 && after.size() <= before.size() ? 0 : 1;
}
