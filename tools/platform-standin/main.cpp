// platform-standin: the in-memory platform API stand-in as a program.
// Prints the URL it listens on as the first line of standard output and
// serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform_standin.h"

namespace {

// The defaults quoted in this text are typed by hand, so they must be kept in step with the
// initialisers in standin::Options when either side changes.
const char* kUsage =
    "usage: platform-standin [options]\n"
    "  --host H               address to listen on (default 127.0.0.1)\n"
    "  --port N               port (default 0: any free port)\n"
    "  --demo                 start with demo data\n"
    "  --token T              bearer token required and handed out (default standin-token; \"\" disables)\n"
    "  --server-version V     send X-Vorl-Server-Version: V\n"
    "  --health-version V     version reported by /api/v1/health\n"
    "  --cli-version V        CLI version offered by /api/v1/apps/info\n"
    "  --latency-ms N         delay every API answer\n"
    "  --fail ROUTE=STATUS    answer ROUTE (\"/api/v1/vorls\" or \"GET /api/v1/vorls/{id}\") with STATUS\n"
    "  --approve-after N      device-flow polls answered \"pending\" first (default 0)\n"
    "  --device-outcome S     status after the pending polls (default success)\n"
    "  --poll-interval N      device-flow poll interval in seconds (default 5)\n"
    "  --create-delay-ms N    how long a new vorl stays \"creating\" (default 1500)\n"
    "  --create-outcome S     what a \"creating\" vorl becomes then (default running)\n"
    "  --no-email             the user has no public e-mail\n"
    "  --platform-host H      SSH gateway host in connection details (default localhost)\n"
    "  --ssh-port N           SSH gateway port in connection details (default 2200)\n"
    "Control routes: GET/DELETE /_standin/requests, GET /_standin/state, POST /_standin/knobs,\n"
    "POST /_standin/vorls, POST /_standin/vorls/{id}/status, PUT /_standin/vorls/{id}/ports\n";

// Exits with status 2, which keeps a bad command line apart from the status 1 that main returns
// when the server cannot start. Being noreturn, it lets toInt end its catch block without a return
// value.
[[noreturn]] void usage(const std::string& msg) {
  std::cerr << "platform-standin: " << msg << "\n" << kUsage;
  std::exit(2);
}

int toInt(const std::string& flag, const std::string& v) {
  try {
    size_t n = 0;
    int i = std::stoi(v, &n);
    // std::stoi stops at the first character it cannot use, so "80x" would yield 80 with n = 2.
    // Comparing n with the full length of 3 rejects it, and the throw joins the path that stoi's
    // own errors take for text without digits or an out-of-range number.
    if (n != v.size()) throw std::invalid_argument(v);
    return i;
  } catch (const std::exception&) {
    usage(flag + " needs a number, got \"" + v + "\"");
  }
}

}  // namespace

int main(int argc, char** argv) {
  standin::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own index, so the value it returns is not parsed again as an option. A
    // flag in last position has no value and ends the program through usage.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--host")
      opts.host = next();
    else if (a == "--port")
      opts.port = toInt(a, next());
    else if (a == "--demo")
      opts.demo = true;
    else if (a == "--token")
      opts.token = next();
    else if (a == "--server-version")
      opts.serverVersion = next();
    else if (a == "--health-version")
      opts.healthVersion = next();
    else if (a == "--cli-version")
      opts.cliVersion = next();
    else if (a == "--latency-ms")
      opts.latency = std::chrono::milliseconds(toInt(a, next()));
    else if (a == "--approve-after")
      opts.approveAfter = toInt(a, next());
    else if (a == "--device-outcome")
      opts.deviceOutcome = next();
    else if (a == "--poll-interval")
      opts.pollInterval = toInt(a, next());
    else if (a == "--create-delay-ms")
      opts.createDelay = std::chrono::milliseconds(toInt(a, next()));
    else if (a == "--create-outcome")
      opts.createOutcome = next();
    else if (a == "--no-email")
      opts.userEmail.reset();
    else if (a == "--platform-host")
      opts.platformHost = next();
    else if (a == "--ssh-port")
      opts.sshPort = toInt(a, next());
    else if (a == "--fail") {
      std::string v = next();
      // Splits at the last "=", so "GET /api/v1/vorls=503" gives the key "GET /api/v1/vorls" and
      // status 503. An "=" at position 0 would leave an empty route and is refused.
      auto eq = v.rfind('=');
      if (eq == std::string::npos || eq == 0) usage("--fail needs ROUTE=STATUS");
      opts.failures[v.substr(0, eq)] = standin::Failure{toInt(a, v.substr(eq + 1)), standin::Failure{}.body};
    } else {
      usage("unknown argument " + a);
    }
  }

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // New threads inherit the signal mask of the thread that creates them, so the server's threads
  // keep these signals blocked too and none of them is killed by the default action.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  standin::Server server(opts);
  std::string err;
  if (!server.Start(&err)) {
    std::cerr << "platform-standin: " << err << "\n";
    return 1;
  }
  // std::endl matters when standard output is a pipe: a caller waiting for the URL would otherwise
  // get nothing while the line sits in the buffer.
  std::cout << server.URL() << std::endl;  // first line, flushed

  int sig = 0;
  sigwait(&stopSignals, &sig);
  // Joins the listening thread before main returns; the destructor's second Stop then finds
  // nothing to do.
  server.Stop();
  return 0;
}
