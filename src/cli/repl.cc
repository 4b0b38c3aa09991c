#include "cli/repl.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cli/chat_history.h"
#include "cli/terminal_writer.h"
#include "cli/usage_err.h"
#include "client/chat.h"
#include "client/config/private_files.h"
#include "client/gateway_queries.h"
#include "client/markdown.h"
#include "platform/fs.h"
#include "platform/term.h"
#include "platform/text.h"

namespace corvane::cli {
namespace {

constexpr auto kTurnLimit = std::chrono::minutes(30);
constexpr std::size_t kInputBuffer = 4096;

constexpr std::string_view kHelp =
    "/model [fuzzy search]: choose a sealed model; enter a result number\n"
    "/new: clear this conversation and opted-in history\n"
    "/save FILE: create a private Markdown transcript (never overwrite)\n"
    "/quit: exit; Ctrl-C during an answer: stop that answer\n"
    "History is local and opt-in; /save writes only when requested.";

// What the chat loop waits for. Interrupts coalesce: at most one is pending at a time.
struct Event {
  enum class Kind { kLine, kInterrupt, kTurn, kDone };
  Kind kind;
  std::string text;
  Error err;
};

// The one queue the chat loop waits on; the input task, the interrupt subscription, the turn
// task and the context all post to it. Shared with the input task, which may outlive the loop
// while it sits in a read of a terminal.
class Events {
 public:
  void Post(Event e) {
    std::lock_guard lock(mu_);
    if (e.kind == Event::Kind::kInterrupt) {
      for (const auto& pending : q_) {
        if (pending.kind == Event::Kind::kInterrupt) {
          return;
        }
      }
    }
    q_.push_back(std::move(e));
    cv_.notify_all();
  }
  // The next event of one of the kinds wanted; other kinds stay queued.
  Event Wait(std::initializer_list<Event::Kind> kinds) {
    std::unique_lock lock(mu_);
    for (;;) {
      for (auto it = q_.begin(); it != q_.end(); ++it) {
        for (auto k : kinds) {
          if (it->kind == k) {
            Event e = std::move(*it);
            q_.erase(it);
            return e;
          }
        }
      }
      cv_.wait(lock);
    }
  }
  // Drops pending interrupts (one that arrived between two waits belongs to neither).
  void DropInterrupts() {
    std::lock_guard lock(mu_);
    std::erase_if(q_, [](const Event& e) { return e.kind == Event::Kind::kInterrupt; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
};

// Reads stdin only when the loop asks, so nothing is read while an answer streams.
class InputTask {
 public:
  InputTask(io::Reader& in, std::shared_ptr<Events> events)
      : state_(std::make_shared<State>(in, std::move(events))) {
    std::thread([state = state_] {
      for (;;) {
        {
          std::unique_lock lock(state->mu);
          state->cv.wait(lock, [&] { return state->requests > 0 || state->closed; });
          if (state->closed) {
            return;
          }
          --state->requests;
        }
        auto [text, err] = ReadPromptLine(state->reader);
        state->events->Post({Event::Kind::kLine, std::move(text), err});
      }
    }).detach();
  }
  ~InputTask() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
  }
  void Request() {
    std::lock_guard lock(state_->mu);
    ++state_->requests;
    state_->cv.notify_all();
  }

 private:
  struct State {
    State(io::Reader& in, std::shared_ptr<Events> e)
        : reader(in, kInputBuffer), events(std::move(e)) {}
    io::BufferedReader reader;
    std::shared_ptr<Events> events;
    std::mutex mu;
    std::condition_variable cv;
    int requests = 0;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

// Keeps the answer as sent (for the conversation) and shows it on the display writer.
class TeeWriter : public io::Writer {
 public:
  TeeWriter(std::string& buffer, io::Writer& display) : buffer_(buffer), display_(display) {}
  Error Write(std::string_view data) override {
    buffer_.append(data);
    return display_.Write(data);
  }

 private:
  std::string& buffer_;
  io::Writer& display_;
};

bool IsDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

int Repl(App& app, const Context& parent, Globals& globals, const ReplOptions& options) {
  auto say = [&app](std::string_view s) { (void)app.std_out->Write(s); };
  auto warn = [&app](std::string_view s) { (void)app.std_err->Write(s); };

  auto [ctx, cancel] = WithCancel(parent);
  ScopeGuard release(cancel);

  auto resolved = Preamble(app, globals);
  if (!resolved) {
    return resolved.error();
  }
  RunContext& run = *resolved;
  const client::Client& api = *run.client;
  std::int64_t max_tokens = options.max_tokens;
  if (max_tokens == 0) {
    max_tokens = run.settings.MaxTokens;
  }
  LocalHistory record;
  record.CredentialScope = CredentialScopeOf(api.APIKey());
  record.Base = api.BaseURL();
  std::string model = options.model;

  if (options.history) {
    warn(
        "corvane: local history enabled (0600, unencrypted); resumed turns are sent with each "
        "request. Use /new to clear it.\n");
    auto data = config::Read(run.config_dir, kHistoryFile);
    if (!data && !fs::IsNotExist(data.error())) {
      return ReportFailure(
          app, run,
          Error::Wrap("cannot read private history; check 0600 permissions", data.error()));
    }
    if (data) {
      auto loaded = LoadHistory(*data, record.Base, record.CredentialScope);
      if (!loaded) {
        return ReportFailure(app, run, loaded.error());
      }
      record.Messages = std::move(loaded->Messages);
      if (model.empty()) {
        model = loaded->Model;
      }
    }
  }
  if (model.empty()) {
    model = run.settings.Model;
  }

  std::vector<client::Model> sealed;
  {
    auto [req_ctx, release_req] = run.WithLimit(ctx, Clock::duration::zero());
    ScopeGuard guard(release_req);
    auto catalogue = client::Models(api, req_ctx);
    if (!catalogue) {
      return ReportFailure(app, run, catalogue.error());
    }
    for (const auto& m : catalogue->value) {
      if (m.Sealed.value_or(false)) {
        sealed.push_back(m);
      }
    }
  }
  if (sealed.empty()) {
    return ReportFailure(app, run, Error::New("no sealed models available; run corvane models"));
  }
  if (model.empty()) {
    model = sealed.front().ID;
  }
  if (std::none_of(sealed.begin(), sealed.end(),
                   [&model](const client::Model& m) { return m.ID == model; })) {
    return ReportFailure(
        app, run,
        NewUsageErr(
            "model is not available for sealed chat; run corvane models and choose one marked "
            "sealed"));
  }
  {
    auto [req_ctx, release_req] = run.WithLimit(ctx, Clock::duration::zero());
    ScopeGuard guard(release_req);
    auto sealer = api.SealedClient(req_ctx);
    if (!sealer) {
      return ReportFailure(app, run, sealer.error());
    }
    if (sealer->second == client::PinStatus::PinNew) {
      warn(fmt::format(
          "corvane: first sealed use: pinned its key {} (trust on first use; compare with "
          "corvane key)\n",
          sealer->first.Info().KID));
    }
  }

  auto events = std::make_shared<Events>();
  auto on_interrupt = [events] { events->Post({Event::Kind::kInterrupt, {}, {}}); };
  signals::Subscription interrupt =
      app.interrupts ? app.interrupts(on_interrupt) : signals::Subscription(SIGINT, on_interrupt);
  Context::Registration done = ctx.OnDone([events] { events->Post({Event::Kind::kDone, {}, {}}); });

  say(
      fmt::format("corvane chat \u00b7 sealed \u00b7 {}\n/model [search]  /new  /save FILE  "
                  "/help  /quit\nHistory: {}\n",
                  text::TerminalText(model), options.history ? "local file (opt-in)" : "RAM only"));
  InputTask input(*app.std_in, events);

  const int fd_out = app.OutputFd();
  const auto env = app.EnvLookup();
  const bool styling = options.styling && fd_out >= 0 && term::IsTerminal(fd_out) &&
                       env("NO_COLOR").empty() && env("TERM") != "dumb";

  auto write_history = [&]() -> Error {
    if (!options.history) {
      return {};
    }
    record.Model = model;
    return config::Write(run.config_dir, kHistoryFile, EncodeHistory(record));
  };

  std::vector<client::Model> pending;
  for (;;) {
    say("> ");
    events->DropInterrupts();
    input.Request();
    Event got = events->Wait({Event::Kind::kDone, Event::Kind::kInterrupt, Event::Kind::kLine});
    if (got.kind == Event::Kind::kDone) {
      return 0;
    }
    if (got.kind == Event::Kind::kInterrupt) {
      say("\nChat closed.\n");
      return 0;
    }
    const bool at_end = Is(got.err, io::ErrEOF);
    if (got.err && !at_end) {
      return ReportFailure(app, run, got.err);
    }
    const std::string line(text::TrimSpace(got.text));
    if (line.empty()) {
      if (at_end) {
        return 0;
      }
      continue;
    }
    if (!pending.empty()) {
      std::vector<client::Model> listed = std::move(pending);
      pending.clear();
      if (IsDecimal(line)) {
        const long long k = std::stoll(line);
        if (k >= 1 && static_cast<std::size_t>(k) <= listed.size()) {
          model = listed[static_cast<std::size_t>(k - 1)].ID;
          say("Model: " + text::TerminalText(model) + "\n");
          continue;
        }
      }
    }
    if (line.starts_with('/')) {
      const std::size_t space = line.find(' ');
      const std::string word = line.substr(0, space);
      const std::string arg(
          space == std::string::npos ? "" : text::TrimSpace(std::string_view(line).substr(space)));
      if (word == "/quit" || word == "/exit") {
        return 0;
      } else if (word == "/help") {
        say(std::string(kHelp) + "\n");
      } else if (word == "/new") {
        record.Messages.clear();
        if (Error err = write_history()) {
          return ReportFailure(app, run, err);
        }
        say("New conversation.\n");
      } else if (word == "/save") {
        if (arg.empty()) {
          say("Usage: /save FILE\n");
        } else if (config::Export(arg, Transcript(model, options.system, record.Messages))) {
          warn(
              "corvane: could not save; choose a writable, new filename (existing files are "
              "never overwritten)\n");
        } else {
          say("Saved locally (0600).\n");
        }
      } else if (word == "/model") {
        std::vector<client::Model> found = client::FuzzyModels(sealed, arg);
        if (found.size() == 1) {
          model = found.front().ID;
          say("Model: " + text::TerminalText(model) + "\n");
        } else if (found.empty()) {
          say("No model matched. Try /model with a shorter search.\n");
        } else {
          for (std::size_t i = 0; i < found.size(); ++i) {
            say(fmt::format("{}. {}  {}\n", i + 1, text::TerminalText(found[i].ID),
                            text::TerminalText(found[i].Name)));
          }
          say("Enter a number, or /model SEARCH to narrow the list.\n");
          pending = std::move(found);
        }
      } else {
        say("Unknown command. Use /help.\n");
      }
      if (at_end) {
        return 0;
      }
      continue;
    }

    // A turn: the answer streams on a task of its own so that Ctrl-C can stop it.
    auto [turn_ctx, stop_turn] = run.WithLimit(ctx, kTurnLimit);
    ScopeGuard release_turn(stop_turn);
    std::string answer;
    io::Writer* display = app.std_out;
    std::optional<client::MarkdownWriter> markdown;
    std::optional<TerminalWriter> plain;
    if (styling) {
      display = &markdown.emplace(*app.std_out);
    } else {
      display = &plain.emplace(*app.std_out);
    }
    TeeWriter tee(answer, *display);
    const std::vector<client::Message> turns = record.Messages;
    events->DropInterrupts();
    std::thread turn([&, turn_ctx = turn_ctx] {
      Error err = client::Chat(api, turn_ctx, tee, max_tokens, model, line, options.system, true,
                               true, turns);
      events->Post({Event::Kind::kTurn, {}, err});
    });
    Event result = events->Wait({Event::Kind::kDone, Event::Kind::kInterrupt, Event::Kind::kTurn});
    if (result.kind != Event::Kind::kTurn) {
      stop_turn();
      (void)events->Wait({Event::Kind::kTurn});
    }
    turn.join();
    if (markdown) {
      (void)markdown->Close();
    }
    if (plain) {
      (void)plain->Flush();
    }
    if (result.kind == Event::Kind::kDone) {
      return 0;
    }
    if (result.kind == Event::Kind::kInterrupt) {
      say("\n[Answer stopped; turn discarded.]\n");
      continue;
    }
    if (result.err) {
      (void)ReportFailure(app, run, result.err);
      say("[Turn discarded; try again.]\n");
      continue;
    }
    if (answer.ends_with('\n')) {
      answer.pop_back();
    }
    record.Messages.push_back({"user", line});
    record.Messages.push_back({"assistant", std::move(answer)});
    if (Error err = write_history()) {
      return ReportFailure(app, run, err);
    }
    if (at_end) {
      return 0;
    }
  }
}

}  // namespace corvane::cli
