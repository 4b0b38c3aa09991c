#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/handler.h"

namespace corvane::http {

// A request router over "METHOD /path" patterns.
//
// Pattern forms: "POST /v1/messages" (that method and exactly that path), "/v1/x" (any
// method), "GET /v1/models/{id...}" (the final wildcard takes the rest of the path, slashes
// included, possibly empty), "/v1/models/{id}" (one segment), and a path ending in "/"
// (that path and everything below it; "/" alone catches every request). A GET pattern
// also serves HEAD. Paths are compared segment by segment after decoding each segment, so
// an escaped slash ("%2F") stays inside its segment.
//
// Choice: patterns that are not subtrees are tried in registration order and the first
// match wins; when none matches, the longest matching subtree pattern wins. A request no
// pattern takes gets 404, or 405 with an Allow header when only the method was wrong.
//
// Register everything before serving; afterwards the Mux is read-only and may be shared by
// every connection thread.
class Mux {
 public:
  // Fails for a malformed pattern or one registered twice.
  Error Handle(std::string_view pattern, Handler handler);

  // Routes the request: records the matched pattern and wildcard values on it and calls the
  // pattern's handler.
  void ServeHTTP(ResponseWriter& w, Request& req) const;

  // The pattern that would serve req, "" when none; nothing is served or recorded.
  std::string Match(const Request& req) const;

  // A Handler that serves through this Mux (which must outlive it).
  Handler AsHandler() const;

 private:
  struct Route {
    std::string Pattern;
    std::string Method;                 // "" for any method
    std::vector<std::string> Segments;  // literal segments, or "{name}" / "{name...}"
    bool Subtree = false;               // path ended in "/"
    std::string RestName;               // name of a final "{name...}", else ""
    http::Handler Handler;
  };

  const Route* Find(const Request& req, std::map<std::string, std::string>* values,
                    std::vector<std::string>* allowed) const;
  static bool MatchPath(const Route& route, const std::vector<std::string>& segments,
                        std::map<std::string, std::string>* values);

  std::vector<Route> routes_;
};

}  // namespace corvane::http
