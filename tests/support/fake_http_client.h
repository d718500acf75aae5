#pragma once
// An HttpClient that answers from a script and records what it was asked,
// for tests of the services and of the update flow (no network at all).
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "services/http_client.h"

namespace vx::test {

class FakeHttpClient : public HttpClient {
 public:
  // One scripted answer: a response, or a failure of that kind.
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<HttpFailure> failure;
    std::string failure_text = "fake failure";

    static Answer reply(int status, std::string body = "") {
      Answer a;
      a.status = status;
      a.body = std::move(body);
      return a;
    }
    static Answer fail(HttpFailure failure, std::string text = "fake failure") {
      Answer a;
      a.failure = failure;
      a.failure_text = std::move(text);
      return a;
    }
  };

  HttpResponse send(const HttpRequest& request) override {
    Answer a;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      if (!answers.empty()) {
        a = answers.front();
        if (answers.size() > 1) answers.pop_front();
      }
    }
    if (on_send) on_send(request);
    if (a.failure) throw HttpError(*a.failure, a.failure_text);
    HttpResponse r;
    r.status = a.status;
    r.headers = a.headers;
    if (request.on_headers) request.on_headers(r);
    if (request.on_body) {
      // In pieces, as a stream arrives.
      for (size_t i = 0; i < a.body.size(); i += 7) {
        request.on_body(std::string_view(a.body).substr(i, 7));
      }
    } else {
      r.body = a.body;
    }
    return r;
  }

  size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }

  std::mutex mutex;
  std::vector<HttpRequest> requests;
  std::deque<Answer> answers;  // in turn; the last one repeats; none: 200 without a body
  std::function<void(const HttpRequest&)> on_send;  // runs before the answer
};

}  // namespace vx::test
