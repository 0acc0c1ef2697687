// The command table and the commands done here.
#include "desktop/src/commands/dispatch.hpp"

#include <chrono>
#include <map>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/task.hpp"
#include "desktop/src/commands/rules.hpp"
#include "desktop/src/ipc/request.hpp"
#include "desktop/src/shell/page.hpp"
#include "os/files/files.hpp"
#include "os/registry/registry.hpp"

namespace commands {

namespace {

constexpr size_t kLogLimit = 262144;

using Respond = std::function<void(bool, json::Value)>;

// Runs a command's work off the loop; its answer goes back whenever it is done.
void task(std::function<void()> work) { base::Detach("command", std::move(work)); }

void answer(const Respond& respond, const svclink::Outcome& o) {
  if (o.ok()) return respond(true, *o.result);
  respond(false, ErrorJson(*o.error));
}

ipc::ErrorInfo internal(std::string message) { return {"internal", std::move(message), "", ""}; }

json::Value programList(const std::vector<procs::ProgramEntry>& programs) {
  json::Array out;
  for (const auto& p : programs) {
    json::Object o{{"name", p.name}, {"app", p.app}};
    if (p.game) o.Append("game", true);
    out.emplace_back(std::move(o));
  }
  return out;
}

}  // namespace

json::Value ErrorJson(const ipc::ErrorInfo& e) { return *json::Parse(json::Encode(e)); }

void AnnounceEnvironment() { (void)registry::AnnounceChange("Environment"); }

bool ChangesEnvironment(std::string_view method, const json::Value& params, const json::Value& result) {
  if (method == "doctor.fix") {
    const json::Value* results = result.IsObject() ? result.Find("results") : nullptr;
    if (results == nullptr || !results->IsArray()) return false;
    for (const json::Value& r : *results->AsArray()) {
      const json::Value* changed = r.IsObject() ? r.Find("envChanged") : nullptr;
      if (changed != nullptr && changed->IsBool() && *changed->AsBool()) return true;
    }
    return false;
  }
  if (method == "doctor.undo") {
    // The undo answers only that it worked; the fix id names its repair, and only the proxy repair saves variables.
    const json::Value* id = params.IsObject() ? params.Find("fixId") : nullptr;
    return id != nullptr && id->IsString() && id->AsString()->starts_with("proxy.clear-");
  }
  return false;
}

json::Value Commands::AppBoot() {
  json::Object boot{
      {"version", program_.version}, {"platform", "windows"}, {"conn", svclink::ConnState(*state_->core)}};
  {
    std::lock_guard lock(state_->routeMu);
    if (state_->route) boot.Append("route", *std::exchange(state_->route, std::nullopt));
  }
  {
    std::lock_guard lock(state_->errorMu);
    if (state_->cmdError) boot.Append("cmdError", ErrorJson(*std::exchange(state_->cmdError, std::nullopt)));
  }
  boot.Append("supportHandle", program_.supportHandle);
  return boot;
}

svclink::Outcome Commands::OpenServiceLink(shell::Shell& shell, const std::string& method, const json::Value& params) {
  auto reply = svclink::SvcCall(*state_->core, method, params);
  if (!reply.ok()) return reply;
  const json::Value* url = reply.result->IsObject() ? reply.result->Find("url") : nullptr;
  if (url == nullptr || !url->IsString() || !LinkAllowed(*url->AsString(), program_.webHosts)) {
    return svclink::Outcome::Fail(internal("Служба прислала неподходящую ссылку на кабинет. Откройте сайт."));
  }
  if (!shell.OpenUrl(*url->AsString())) return svclink::Outcome::Fail(internal("Не удалось открыть браузер"));
  return svclink::Outcome::Ok(json::Value());
}

base::Status Commands::WindowLog(shell::Shell& shell, std::string_view text, int64_t now) {
  auto dir = shell.DataDir();
  if (!dir) return base::Ok();
  (void)files::CreateDirs(*dir);
  std::string path = files::Join(*dir, "window-errors.log");
  std::string line = "[" + std::to_string(std::max<int64_t>(now, 0)) + "] " + MaskLogText(text) + "\n";
  if (auto info = files::Stat(path); info && info->size > kLogLimit) {
    // Other programs may change the file between its size and its read: what was read decides.
    if (auto old = files::ReadFile(path, info->size + 1)) {
      if (auto rest = WindowLogTail(*old)) (void)files::WriteFile(path, *rest);
    }
  }
  if (auto st = files::AppendFile(path, line); !st) return base::Fail("журнал окна: " + st.error().Message());
  return base::Ok();
}

bool Commands::Dispatch(shell::Shell& shell, shell::Call& call) {
  const std::string& cmd = call.cmd;
  Respond respond = call.respond;
  auto refuse = [&](const base::Error& e) { respond(false, e.Message()); };
  auto core = state_->core;

  if (cmd == "ipc_call") {
    auto method = shell::TextArg(call.args, "method");
    if (!method) return refuse(method.error()), true;
    json::Value params = shell::AnyArg(call.args, "params");
    task([core, respond, method = *method, params, announce = program_.announceEnvironment] {
      auto o = svclink::IpcCall(*core, method, params);
      if (o.ok() && ChangesEnvironment(method, params, *o.result)) announce();
      answer(respond, o);
    });
    return true;
  }
  if (cmd == "app_boot") return respond(true, AppBoot()), true;
  if (cmd == "svc_conn") return respond(true, svclink::ConnState(*core)), true;
  if (cmd == "app_quit") {
    program_.requestQuit();
    return respond(true, json::Value()), true;
  }
  if (cmd == "open_link") {
    auto kind = shell::TextArg(call.args, "kind");
    if (!kind) return refuse(kind.error()), true;
    const std::pair<std::string_view, const std::string*> links[] = {{"site", &program_.siteUrl},
                                                                     {"bot", &program_.botUrl},
                                                                     {"support", &program_.supportUrl},
                                                                     {"android", &program_.androidUrl},
                                                                     {"portal", &program_.portalUrl}};
    for (const auto& [name, url] : links) {
      if (name != *kind) continue;
      if (!shell.OpenUrl(*url)) return respond(false, "Не удалось открыть ссылку"), true;
      return respond(true, json::Value()), true;
    }
    return respond(false, "Неизвестная ссылка"), true;
  }
  if (cmd == "window_log") {
    auto text = shell::TextArg(call.args, "text");
    if (!text) return refuse(text.error()), true;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    if (auto st = WindowLog(shell, *text, now.count()); !st) return respond(false, st.error().Message()), true;
    return respond(true, json::Value()), true;
  }
  if (cmd == "open_renew") {
    task([this, &shell, respond] { answer(respond, OpenServiceLink(shell, "renew.link", json::Value())); });
    return true;
  }
  if (cmd == "open_cabinet") {
    auto open = shell::TextArg(call.args, "open");
    if (!open) return refuse(open.error()), true;
    if (*open != "renew" && *open != "email" && *open != "support") {
      return respond(false, ErrorJson({"bad_params", "Неизвестный экран кабинета", "", ""})), true;
    }
    task([this, &shell, respond, page = *open] {
      answer(respond, OpenServiceLink(shell, "cabinet.link", json::Object{{"open", page}}));
    });
    return true;
  }
  if (cmd == "save_report") {
    auto text = shell::TextArg(call.args, "text");
    auto name = shell::TextArg(call.args, "fileName");
    if (!text) return refuse(text.error()), true;
    if (!name) return refuse(name.error()), true;
    if (text->size() > kMaxReport) return respond(false, "Отчёт слишком большой"), true;
    shell::FileDialog dialog{"Сохранить отчёт", "Текст", "txt", ReportFileName(*name), ReportFolder()};
    shell.SaveFile(dialog, [respond, text = std::move(*text)](shell::DialogAnswer a) {
      if (a.closed) return respond(false, "Окно сохранения закрылось");
      if (!a.path) return respond(true, json::Value());
      if (auto st = files::WriteFile(*a.path, "\xEF\xBB\xBF" + text); !st) {
        return respond(false, "Не удалось сохранить: " + st.error().Message());
      }
      respond(true, *a.path);
    });
    return true;
  }
  if (cmd == "pick_exe") {
    shell.OpenFile({"Программа мимо VPN", "Программы", "exe", "", ""}, [this, respond](shell::DialogAnswer a) {
      if (a.closed) return respond(false, "Окно выбора закрылось");
      if (!a.path) return respond(true, json::Value());
      std::string name = files::BaseName(*a.path);
      if (name.empty()) return respond(true, json::Value());
      paths_.Remember(name, *a.path);
      respond(true, name);
    });
    return true;
  }
  if (cmd == "list_programs") {
    // A listing that dies on the way still answers, so the page's sheet does not wait for ever.
    task([this, respond] {
      bool finished = base::RunGuarded("list_programs", [&] {
        auto processes = procs::UserProcesses();
        if (!processes) return respond(false, ErrorJson(internal("Windows не отдала список программ.")));
        auto programs = procs::Programs(*processes, procs::WindowsPrefix());
        paths_.ReplaceRunning(programs);
        respond(true, programList(programs));
      });
      if (!finished) respond(false, ErrorJson(internal("Не удалось получить список программ.")));
    });
    return true;
  }
  if (cmd == "program_icons") {
    auto names = shell::TextListArg(call.args, "names");
    if (!names) return refuse(names.error()), true;
    if (names->size() > 32) names->resize(32);
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& n : *names) {
      if (auto path = paths_.Find(n)) found.emplace_back(n, *path);
    }
    // A job that dies on the way answers no icons: the page's call is answered either way.
    task([respond, found = std::move(found), iconDataUrl = program_.iconDataUrl] {
      bool finished = base::RunGuarded("program_icons", [&] {
        std::map<std::string, std::string> icons;
        for (const auto& [name, path] : found) {
          if (icons.contains(name)) continue;
          if (auto url = iconDataUrl(path)) icons.emplace(name, *url);
        }
        json::Object out;
        for (auto& [name, url] : icons) out.Append(name, url);
        respond(true, std::move(out));
      });
      if (!finished) respond(true, json::Object{});
    });
    return true;
  }
  if (cmd == "run_doctor_admin") {
    auto action = shell::TextArg(call.args, "action");
    if (!action) return refuse(action.error()), true;
    if (!DoctorActionOk(*action)) {
      return respond(false, ErrorJson({"bad_params", "Неверное действие починки", "", ""})), true;
    }
    uintptr_t owner = shell.NativeWindow();
    task([respond, params = "--fix " + *action, owner, launch = program_.launchDoctor] {
      bool finished = base::RunGuarded("run_doctor_admin", [&] {
        auto outcome = launch(params, owner);
        if (const auto* e = std::get_if<ipc::ErrorInfo>(&outcome)) return respond(false, ErrorJson(*e));
        respond(true, std::get<Launch>(outcome) == Launch::kStarted ? "started" : "declined");
      });
      if (!finished) respond(false, ErrorJson(internal("Не удалось запустить «Zuzeroа».")));
    });
    return true;
  }
  return false;
}

}  // namespace commands
