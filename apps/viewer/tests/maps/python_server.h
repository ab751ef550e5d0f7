#pragma once
// Python's own http.server, started as its users start it, for the tests
// that try the download against it.

#include <sys/prctl.h>

#include "site_check.h"

namespace tarnwick::viewer::maps::fetch {

// Python's own http.server as its users start it (python3 -m http.server),
// serving `root` on a free port of 127.0.0.1: it ignores ranges, answering
// each with the whole file and its length. Its log of requests, a line
// each on its standard error, goes to a file. Ended when dropped, and
// with the test's process.
class PythonHttpServer {
 public:
  explicit PythonHttpServer(const fs::path& root) {
    const fs::path out = logs_ / "out";
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      testing_support::detail::set_up_streams(Streams::Captured, out, log_);
      ::execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
               root.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
    const auto give_up = std::chrono::steady_clock::now() + scaled_timeout(std::chrono::seconds(20));
    const std::string said = "Serving HTTP on 127.0.0.1 port ";
    while (url_.empty() && std::chrono::steady_clock::now() < give_up) {
      const std::string text = fs::exists(out) ? read_file(out) : "";
      if (const std::size_t at = text.find(said); at != std::string::npos && text.find(' ', at + said.size()) != std::string::npos) {
        url_ = "http://127.0.0.1:" + text.substr(at + said.size(), text.find(' ', at + said.size()) - at - said.size());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (url_.empty()) throw std::runtime_error("python3 -m http.server did not start: " + read_file(log_));
  }
  ~PythonHttpServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  PythonHttpServer(const PythonHttpServer&) = delete;
  PythonHttpServer& operator=(const PythonHttpServer&) = delete;

  const std::string& url() const { return url_; }
  // The paths and statuses of the GETs it has logged since the last call:
  // "PATH STATUS" from its lines ('... "GET PATH HTTP/1.1" STATUS -').
  std::vector<std::string> take_gets() {
    std::vector<std::string> gets;
    const std::vector<std::string> lines = lines_of(read_file(log_));
    for (std::size_t i = seen_; i < lines.size(); ++i) {
      const std::size_t get = lines[i].find("\"GET "), end = lines[i].find(" HTTP/", get);
      if (get == std::string::npos || end == std::string::npos) continue;
      const std::size_t status = lines[i].find("\" ", end);
      gets.push_back(lines[i].substr(get + 5, end - get - 5) + " " + lines[i].substr(status + 2, 3));
    }
    seen_ = lines.size();
    return gets;
  }

 private:
  TempDir logs_;
  fs::path log_ = logs_ / "log";
  pid_t pid_ = -1;
  std::string url_;
  std::size_t seen_ = 0;
};

}  // namespace tarnwick::viewer::maps::fetch
