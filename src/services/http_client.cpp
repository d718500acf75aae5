/*
 * Runs HTTP requests through libcurl's easy interface and turns the outcome into a response or a
 * typed error. Each send builds its own curl handle and Transfer, and curl's C callbacks fill that
 * Transfer while curl_easy_perform blocks. Header lines reset and rebuild the response, body
 * pieces go to the caller's hook or into memory, and the progress callback polls the abort flag.
 * An exception from a body or header hook is parked in the Transfer and rethrown once curl has
 * returned. The free functions at the end build clients and format statuses and query strings.
 */
#include "services/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <exception>
#include <mutex>
#include <new>

#include "config/settings_store.h"
#include "core/logger.h"
#include "core/regular_file.h"
#include "core/version_info.h"

namespace vx {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Also strips the CR LF that curl leaves on header lines. The casts matter because std::isspace is
// undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Concurrent first callers wait in call_once until curl's process-wide setup has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Codes not listed, such as too many redirects or an unsupported protocol, become Other.
HttpFailure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return HttpFailure::Connection;
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return HttpFailure::Tls;
    case CURLE_ABORTED_BY_CALLBACK: return HttpFailure::Aborted;
    default: return HttpFailure::Other;
  }
}

// What one transfer collects; the callbacks run inside curl_easy_perform.
struct Transfer {
  // A reference, so the request must outlive the transfer; send() keeps both for the whole call.
  const HttpRequest& request;
  HttpResponse response;
  bool headers_delivered = false;
  std::exception_ptr failure;  // thrown by a callback, rethrown after the transfer

  explicit Transfer(const HttpRequest& r) : request(r) {}

  void deliver_headers() {
    if (headers_delivered) return;
    // Set before the hook runs, so a hook that throws is not called a second time.
    headers_delivered = true;
    if (request.on_headers) request.on_headers(response);
  }
};

// curl calls this once per header line, status lines included. "HTTP/1.1 404 Not Found" gives
// status 404 and reason "Not Found"; "HTTP/2 200" leaves the reason empty. The blank line that
// ends the headers has no colon and is ignored.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line = trim(std::string_view(data, size * count));
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a redirect or an interim 1xx): its headers only.
    t->response.headers.clear();
    t->response.reason.clear();
    t->response.status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int status = 0;
      size_t i = 0;
      for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
        status = status * 10 + (rest[i] - '0');
      }
      t->response.status = status;
      t->response.reason = std::string(trim(rest.substr(i)));
    }
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Split at the first colon only, so a value such as a URL keeps its own colons. Repeated names
    // are all kept, in order.
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  // Any other count would make curl fail the transfer.
  return size * count;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    t->deliver_headers();
    if (t->request.on_body) {
      t->request.on_body(std::string_view(data, n));
    } else {
      // Checked before appending, so the body never exceeds the limit: with a limit of 10 and 8
      // bytes held, a piece of 2 fits and a piece of 3 throws.
      if (t->response.body.size() + n > t->request.max_body_bytes) {
        throw HttpError(
            HttpFailure::Other,
            "The answer is larger than " + std::to_string(t->request.max_body_bytes) + " bytes");
      }
      t->response.body.append(data, n);
    }
  } catch (...) {
    // An exception must not unwind through curl's C code, so it is stored here and the error
    // return stops the transfer.
    t->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK. The byte counters are not
// needed.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<Transfer*>(user);
  return t->request.abort && t->request.abort->load() ? 1 : 0;
}

// The PEM bytes of the CA bundle at `path`; HttpError when it is no
// regular file of at most kMaxCaBundleBytes.
std::string read_ca_bundle(const std::string& path) {
  RegularFileBytes file = read_regular_file(path, kMaxCaBundleBytes);
  if (!file.ok) {
    const std::string text = "The CA bundle " + path + " cannot be used: " + file.reason;
    logger.warning("HTTP client: " + text);
    throw HttpError(HttpFailure::Other, text);
  }
  return std::move(file.bytes);
}

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(CurlClientOptions options) : options_(std::move(options)) {
    global_init();
  }

  HttpResponse send(const HttpRequest& request) override {
    // What the handle points at is made before it and goes after it: the
    // bundle's bytes (handed over without a copy), the error buffer and
    // what the callbacks fill. The bundle is read here with a bound: curl
    // never opens the file itself, which may be a FIFO or a device.
    Transfer t(request);
    char errors[CURL_ERROR_SIZE] = {0};
    const std::string agent = "Verdexa/" + std::string(PROGRAM_VERSION);
    std::string bundle =
        options_.ca_bundle.empty() ? std::string() : read_ca_bundle(options_.ca_bundle);
    CURL* curl = curl_easy_init();
    if (!curl) throw HttpError(HttpFailure::Other, "The HTTP client could not be started");
    curl_slist* headers = nullptr;
    // Holds the address of the list pointer because the list is built later. The handle goes
    // first, since it refers to the list without copying it; a null list is fine.
    struct Cleanup {
      CURL* curl;
      curl_slist** headers;
      ~Cleanup() {
        curl_easy_cleanup(curl);
        curl_slist_free_all(*headers);
      }
    } cleanup{curl, &headers};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR,
                     options_.allow_plain_http ? "http,https" : "https");
    // Applies even when plain HTTP is allowed for the first address.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_bundle.empty()) {
      // With NOCOPY curl reads the bytes of `bundle` in place, so that string must stay unchanged
      // until the handle is cleaned up.
      curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (request.timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    if (request.connect_timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(request.connect_timeout.count()));
    }
    if (request.stall_timeout.count() > 0) {
      // Fewer than one byte per second over the whole stall time ends the transfer as a timeout.
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(request.stall_timeout.count()));
    }
    if (request.method == HttpRequest::Method::Post) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // curl does not copy the body; the explicit size below lets it contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      if (!request.content_type.empty()) {
        headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
      }
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_piece);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default; without this the abort flag would never be looked at.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    const CURLcode code = curl_easy_perform(curl);
    // Comes before the code check, because curl would report only a write error and hide the real
    // cause.
    if (t.failure) std::rethrow_exception(t.failure);
    if (code != CURLE_OK) {
      if (code == CURLE_ABORTED_BY_CALLBACK) {
        throw HttpError(HttpFailure::Aborted, "The request was cancelled");
      }
      // The buffer holds the more detailed message but may be empty, hence the fallback.
      std::string text = errors[0] ? std::string(errors) : curl_easy_strerror(code);
      if (code == CURLE_UNSUPPORTED_PROTOCOL) text = "Not an HTTPS address - " + text;
      throw HttpError(failure_of(code), text);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    // An answer without a body never reached on_body_piece, so its headers are delivered here;
    // otherwise this does nothing.
    t.deliver_headers();
    return std::move(t.response);
  }

 private:
  CurlClientOptions options_;
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

std::unique_ptr<HttpClient> make_curl_client(CurlClientOptions options) {
  return std::make_unique<CurlHttpClient>(std::move(options));
}

std::shared_ptr<HttpClient> default_http_client() {
  CurlClientOptions options;
  // The path is looked up once, when the client is made; a value that is not text leaves the
  // system's authorities in use.
  const Value bundle = config_get("ca_bundle");
  if (bundle.is_text()) options.ca_bundle = bundle.as_text();
  return make_curl_client(std::move(options));
}

std::string status_description(int status, std::string_view reason) {
  // Everything below 500 is called a client error, so this suits statuses from 400 up.
  std::string text = std::to_string(status) + (status >= 500 ? " Server Error" : " Client Error");
  if (!reason.empty()) text += ": " + std::string(reason);
  return text;
}

std::string percent_encode(std::string_view text) {
  global_init();
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) throw std::bad_alloc();
  // Copied because the escaped text belongs to curl and must go back through curl_free.
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

std::string query_string(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each field adds at least "=", so `out` is empty only before the first one.
    if (!out.empty()) out += '&';
    out += percent_encode(name) + "=" + percent_encode(value);
  }
  return out;
}

}  // namespace vx
