#include "platform/http/mux.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::http {
namespace {

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') {
    out.emplace_back();
    return out;
  }
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool IsWildcard(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

bool MethodMatches(const std::string& pattern_method, const std::string& method) {
  return pattern_method.empty() || pattern_method == method ||
         (pattern_method == "GET" && method == "HEAD");
}

}  // namespace

Error Mux::Handle(std::string_view pattern, Handler handler) {
  Route route;
  route.Pattern = std::string(pattern);
  route.Handler = std::move(handler);
  std::string_view path = pattern;
  auto space = pattern.find(' ');
  if (space != std::string_view::npos) {
    route.Method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
    while (!path.empty() && path.front() == ' ') {
      path.remove_prefix(1);
    }
  }
  if (path.empty() || path.front() != '/' || !route.Handler) {
    return Error::New(fmt::format("http: invalid pattern \"{}\"", pattern));
  }
  route.Segments = SplitPath(path);
  route.Subtree = path.back() == '/';
  for (std::size_t i = 0; i < route.Segments.size(); ++i) {
    const std::string& seg = route.Segments[i];
    if (!IsWildcard(seg)) {
      if (seg.find_first_of("{}") != std::string::npos) {
        return Error::New(fmt::format("http: invalid wildcard in pattern \"{}\"", pattern));
      }
      continue;
    }
    std::string_view name(seg);
    name = name.substr(1, name.size() - 2);
    bool rest = name.ends_with("...");
    if (rest) {
      name.remove_suffix(3);
      if (i + 1 != route.Segments.size()) {
        return Error::New(fmt::format("http: \"{{...}}\" must end pattern \"{}\"", pattern));
      }
      route.RestName = std::string(name);
    }
    if (name.empty()) {
      return Error::New(fmt::format("http: unnamed wildcard in pattern \"{}\"", pattern));
    }
  }
  if (route.Subtree) {
    route.Segments.pop_back();  // the empty segment after the final "/"
  }
  for (const Route& r : routes_) {
    if (r.Method == route.Method && r.Segments == route.Segments && r.Subtree == route.Subtree) {
      return Error::New(fmt::format("http: pattern \"{}\" is already registered", pattern));
    }
  }
  routes_.push_back(std::move(route));
  return {};
}

bool Mux::MatchPath(const Route& route, const std::vector<std::string>& segments,
                    std::map<std::string, std::string>* values) {
  const auto& pat = route.Segments;
  if (route.Subtree) {
    // "/a/b/" takes "/a/b/" and everything below it.
    if (segments.size() <= pat.size()) {
      return false;
    }
  } else if (!route.RestName.empty()) {
    if (segments.size() < pat.size()) {
      return false;
    }
  } else if (segments.size() != pat.size()) {
    return false;
  }
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    const std::string& p = pat[i];
    if (!IsWildcard(p)) {
      if (p != segments[i]) {
        return false;
      }
      continue;
    }
    std::string name = p.substr(1, p.size() - 2);
    if (i + 1 == pat.size() && !route.RestName.empty()) {
      std::string rest;
      for (std::size_t j = i; j < segments.size(); ++j) {
        if (j > i) {
          rest.push_back('/');
        }
        rest += segments[j];
      }
      found[route.RestName] = std::move(rest);
      break;
    }
    found[name] = segments[i];
  }
  if (values) {
    *values = std::move(found);
  }
  return true;
}

const Mux::Route* Mux::Find(const Request& req, std::map<std::string, std::string>* values,
                            std::vector<std::string>* allowed) const {
  std::vector<std::string> segments;
  for (std::string& seg : SplitPath(req.RawPath)) {
    auto decoded = PathUnescape(seg);
    segments.push_back(decoded ? std::move(*decoded) : std::move(seg));
  }
  for (const Route& r : routes_) {
    if (r.Subtree || !MatchPath(r, segments, nullptr)) {
      continue;
    }
    if (MethodMatches(r.Method, req.Method)) {
      MatchPath(r, segments, values);
      return &r;
    }
    if (allowed) {
      allowed->push_back(r.Method);
    }
  }
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (!r.Subtree || !MethodMatches(r.Method, req.Method) || !MatchPath(r, segments, nullptr)) {
      continue;
    }
    if (!best || r.Segments.size() > best->Segments.size()) {
      best = &r;
    }
  }
  if (best && values) {
    values->clear();
  }
  return best;
}

std::string Mux::Match(const Request& req) const {
  const Route* r = Find(req, nullptr, nullptr);
  return r ? r->Pattern : std::string();
}

void Mux::ServeHTTP(ResponseWriter& w, Request& req) const {
  std::map<std::string, std::string> values;
  std::vector<std::string> allowed;
  const Route* r = Find(req, &values, &allowed);
  if (r) {
    req.Pattern = r->Pattern;
    req.PathValues = std::move(values);
    r->Handler(w, req);
    return;
  }
  req.Pattern.clear();
  if (!allowed.empty()) {
    std::string allow;
    if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end()) {
      allowed.push_back("HEAD");
    }
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    for (const std::string& m : allowed) {
      allow += allow.empty() ? m : ", " + m;
    }
    w.Header().Set("Allow", allow);
    PlainError(w, "Method Not Allowed", 405);
    return;
  }
  PlainError(w, "404 page not found", 404);
}

Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, Request& req) { ServeHTTP(w, req); };
}

}  // namespace corvane::http
