#include "client/proxy.h"

#include <fmt/format.h>

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/app.h"
#include "cli/pinned_sealer.h"
#include "cli/proxy.h"
#include "cli/proxy_setup.h"
#include "client/config/local_token.h"
#include "platform/address.h"
#include "platform/http/server.h"
#include "platform/logx/logger.h"
#include "platform/os.h"
#include "platform/text.h"

namespace corvane::cli {
namespace {

// The local endpoint listens on 127.0.0.1 only: not "localhost" (which a resolver may map
// elsewhere), not another loopback address, and never a wildcard address.
bool ListenHostAllowed(std::string_view listen) {
  const auto split = netaddr::SplitHostPort(listen);
  return split && split->Host == "127.0.0.1";
}

// The port text of an allowed --listen value when it is not a decimal number from 0 to 65535,
// else nothing. Left to the system, 74323 would wrap modulo 65536 to 8787 and 65536 to a random
// port: a listener the user never asked for.
std::optional<std::string> ListenPortInvalid(std::string_view listen) {
  const std::string port = netaddr::SplitHostPort(listen).value_or(netaddr::HostPort{}).Port;
  if (!netaddr::ParseListenPort(port)) {
    return port;
  }
  return std::nullopt;
}

constexpr auto kShutdownGrace = std::chrono::seconds(5);

// What the serving thread reports when it ends; the command waits for it or for its context.
struct ServeEnd {
  std::mutex Mu;
  std::condition_variable CV;
  bool Served = false;
  bool Interrupted = false;
  Error Err;
};

// Refuses a --listen value that is not 127.0.0.1 with a port number: the status to end with,
// or nothing when it may be used. Checked before any setting is read, so a wrong address
// never touches the private files.
std::optional<int> RefuseListen(App& app, std::string_view listen) {
  if (!ListenHostAllowed(listen)) {
    app.Write(
        app.StdErr,
        fmt::format("corvane: refusing to listen on {}: use 127.0.0.1:PORT for the local proxy\n",
                    text::TerminalText(listen)));
    return 2;
  }
  if (auto port = ListenPortInvalid(listen)) {
    return app.UsageError(Error(),
                          fmt::format("--listen needs a port number from 0 to 65535, not \"{}\"",
                                      text::TerminalText(*port)));
  }
  return std::nullopt;
}

// Listens on listen and makes sure the bound address is a loopback one; on failure, the exit
// status once the message is out.
std::expected<http::Listener, int> ListenOnLoopback(App& app, const RunContext& run,
                                                    std::string_view listen) {
  auto listener = http::Listener::Listen(listen);
  if (!listener) {
    if (Is(listener.error(), http::ErrAddressInUse)) {
      app.Write(
          app.StdErr,
          "corvane: port busy; stop the existing listener or choose --listen 127.0.0.1:8788\n");
      if (Is(listener.error(), http::ErrPortReserved)) {
        app.Write(app.StdErr,
                  "corvane: Windows reserves this port (Hyper-V, WSL); list the reserved ranges "
                  "with: netsh int ipv4 show excludedportrange protocol=tcp\n");
      }
      return std::unexpected(3);
    }
    return std::unexpected(ReportFailure(
        app, run,
        Error::Wrap(
            fmt::format("listen on {}: {}", text::TerminalText(listen), listener.error().Message()),
            listener.error())));
  }
  const std::string bound = listener->Addr();
  if (!netaddr::IsLoopbackAddress(bound)) {
    listener->Close();
    app.Write(app.StdErr,
              fmt::format("corvane: {} resolved to {}, which is not a loopback address\n",
                          text::TerminalText(listen), bound));
    return std::unexpected(2);
  }
  return std::move(*listener);
}

// Bodies of sealed requests and answers reach 33 MiB, and several run at once. glibc's
// allocator raises its mmap threshold to the largest block freed so far (up to 32 MiB), after
// which such buffers come from the heap and their pages stay with the process long after
// the request: one burst of large requests would leave the idle proxy hundreds of MiB large.
// A fixed threshold keeps every large buffer in its own mapping, returned when it is freed.
// Fixing it also fixes the trim threshold at its 128 KiB default, so a request's small buffers
// are handed back between requests (one madvise each). A larger trim threshold saves that, but
// each connection thread's arena then keeps up to that much after a burst, and the idle proxy
// no longer comes back to its size: measured, 1 MiB left it 20 % above idle.
void KeepLargeBuffersMapped() {
  constexpr std::size_t kMmapThreshold = 256 * 1024;
  os::KeepLargeBlocksMapped(kMmapThreshold);
}

// The local server: generous limits for long answers, a tight one for slow headers. A tool
// that stops reading an answer (suspended mid-stream, or pipelining without reading) loses
// its connection after 30 s without progress, and with it the model slot it held; the server
// says so once in the log.
std::unique_ptr<http::Server> NewLocalServer(http::Handler handler,
                                             std::shared_ptr<logx::Logger> logger) {
  http::ServerOptions server_options;
  server_options.ReadHeaderTimeout = std::chrono::seconds(10);
  server_options.ReadTimeout = std::chrono::seconds(120);
  server_options.IdleTimeout = std::chrono::seconds(120);
  server_options.WriteStallTimeout = std::chrono::seconds(30);
  server_options.MaxHeaderBytes = 1 << 20;
  server_options.ErrorLog = [logger = std::move(logger)](std::string_view message) {
    logger->Warn(message);
  };
  return std::make_unique<http::Server>(std::move(handler), std::move(server_options));
}

// Serves on listener until ctx ends (running requests then get kShutdownGrace) or the server
// stops by itself, which is a failure. Returns the exit status.
int ServeUntilDone(App& app, const RunContext& run, const Context& ctx,
                   std::unique_ptr<http::Server> server, http::Listener listener) {
  auto end = std::make_shared<ServeEnd>();
  std::thread serving([srv = server.get(), end, l = std::move(listener)]() mutable {
    Error serve_err = srv->Serve(std::move(l));
    std::lock_guard<std::mutex> lock(end->Mu);
    end->Served = true;
    end->Err = serve_err;
    end->CV.notify_all();
  });
  auto on_done = ctx.OnDone([end] {
    std::lock_guard<std::mutex> lock(end->Mu);
    end->Interrupted = true;
    end->CV.notify_all();
  });
  bool served = false;
  Error serve_err;
  {
    std::unique_lock<std::mutex> lock(end->Mu);
    end->CV.wait(lock, [&] { return end->Served || end->Interrupted; });
    served = end->Served;
    serve_err = end->Err;
  }
  on_done.Release();
  if (served) {
    serving.join();
    server.reset();
    return ReportFailure(app, run, Error::Wrap("proxy stopped: " + serve_err.Message(), serve_err));
  }

  // Running requests get a grace period; whatever still runs after it is cut off.
  {
    auto [grace, release] = WithTimeout(Context::Background(), kShutdownGrace);
    ScopeGuard guard(release);
    if (server->Shutdown(grace)) {
      server->Close();
    }
  }
  serving.join();
  // Waits for the connection threads, so that nothing is logged after the last line.
  server.reset();
  app.Write(app.StdErr, "corvane proxy: stopped\n");
  return 0;
}

}  // namespace

std::optional<int> CheckProxy(const Invocation& call) {
  return RefuseListen(call.App, call.Flags.Text("listen"));
}

// Runs the local sealing endpoint until interrupted.
int ProxyCommand(Invocation& call, const Context& ctx) {
  App& app = call.App;
  RunContext& run = call.Run;
  const std::string& listen = call.Flags.Text("listen");
  const std::shared_ptr<const client::Client>& api = run.Client;
  Result<PinnedSealer> sealing = [&] {
    auto [req_ctx, release] = run.WithLimit(ctx, Clock::duration::zero());
    ScopeGuard guard(release);
    return PinSealer(*api, req_ctx, PinNotice::kProxy);
  }();
  if (!sealing) {
    return ReportFailure(app, run, sealing.error());
  }
  const envelope::Sealer& sealer = sealing->Sealer;

  auto listener = ListenOnLoopback(app, run, listen);
  if (!listener) {
    return listener.error();
  }
  const std::string bound = listener->Addr();

  auto logger = std::make_shared<logx::Logger>(*app.StdErr);
  auto token = config::LocalToken(run.ConfigDir);
  if (!token) {
    listener->Close();
    return ReportFailure(app, run, token.error());
  }

  client::ProxyOptions options;
  options.LocalToken = *token;
  options.Port = std::to_string(listener->Port());
  options.AllowRemote = false;
  options.Log = logger;
  auto proxy = client::NewProxy(api, sealer, std::move(options));

  KeepLargeBuffersMapped();
  auto server = NewLocalServer(proxy->AsHandler(), logger);

  const std::string& base = api->BaseURL();
  const envelope::KeyInfo info = sealer.Info();
  if (!sealing->Notice.empty()) {
    app.Write(app.StdErr, sealing->Notice);
  }
  const bool tor = run.Settings.Tor || OnionHost(base);
  const std::string transport = tor ? "external Tor SOCKS (pow: unknown; no direct fallback)"
                                    : "normal web (environment proxy settings, if set)";
  app.Write(app.StdErr, ProxySetup(os::kName, "http://" + bound, base, info.KID, transport, *token,
                                   run.ConfigDir + "/" + std::string(config::kTokenFile)));
  if (app.OnListen) {
    app.OnListen(bound);
  }

  return ServeUntilDone(app, run, ctx, std::move(server), std::move(*listener));
}

}  // namespace corvane::cli
