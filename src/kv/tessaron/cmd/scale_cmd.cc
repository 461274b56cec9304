// The master's local "expand" and "shrink" commands; see scale_cmd.h.
#include "kv/tessaron/cmd/scale_cmd.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/cli/console_command.h"
#include "kv/tessaron/scale_service.h"
#include "kv/tessaron/tessaron.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace cli {

namespace {

constexpr int kUsageCode = 22;

bool Has(const ::cli::Command& command, const char* option) { return command.args().count(option) != 0; }

std::vector<std::string> SplitItems(const std::string& text) {
  std::vector<std::string> items;
  size_t begin = 0;
  while (true) {
    const size_t comma = text.find(',', begin);
    items.push_back(text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
    if (comma == std::string::npos) return items;
    begin = comma + 1;
  }
}

// An item that splits at ':' into exactly two parts; nothing else about the address is looked at, but
// a "/" is refused: task keys are cut at "/" when read back, so it would make a key of another server.
bool ValidAddress(const std::string& item) {
  const size_t colon = item.find(':');
  return colon != std::string::npos && item.find(':', colon + 1) == std::string::npos &&
         item.find('/') == std::string::npos;
}

ScaleService& Service() {
  ScaleService* service = Tessaron::GetInstance()->scale_service();
  if (service == nullptr) throw std::runtime_error("the scale service is not set up");
  return *service;
}

std::string CreateHeader(const char* kind, size_t count) {
  return "Create:" + std::to_string(count) + " " + kind + " tasks:-----------\n" +
         "  slotserver    |  task status  \n" + "--------------------------------\n";
}

int QueryAnswer(const char* kind, const common::Error& err, const std::vector<TaskInfo>& tasks,
                std::string* output) {
  const std::string count = std::to_string(tasks.size());
  if (!err.Ok()) {
    *output = std::string("Query ") + kind + " tasks failed, get " + count + " tasks:\n";
    return -1;
  }
  *output = std::string("Query ") + kind + " tasks success, get " + count + " tasks:\n" +
            "  task id      |   slotserver   |  task status  \n" +
            "------------------------------------------------\n";
  for (const TaskInfo& task : tasks) {
    *output += fmt::format(" {:>6} | {:>6} | {}\n", task.task_id, task.slotserver, task.status);
  }
  return 0;
}

int DoAnswer(const char* kind, const common::Error& err, std::string* output) {
  if (!err.Ok()) {
    *output = err.Message();
    return err.Code();
  }
  *output = std::string("Start doing ") + kind + " success";
  return 0;
}

const char kExpandUsage[] = "expand [--help] [--create=slotservers' ip port] [--do] [--query]";
const char kShrinkUsage[] = "shrink [--help] [--create=slotservers' ip port] [--do] [--query]";

// The first of --create, --do and --query decides; the usage text answers anything else and any step
// that throws.
template <typename Cmd>
int Dispatch(Cmd& cmd, const ::cli::Command& command, std::string* output, const char* usage,
             bool exception_to_stderr) {
  try {
    if (Has(command, "create")) return cmd.Create(command, output);
    if (Has(command, "do")) return cmd.Do(command, output);
    if (Has(command, "query")) return cmd.Query(command, output);
  } catch (const std::exception& e) {
    if (exception_to_stderr) std::cerr << e.what() << "\n";
  }
  *output = usage;
  return kUsageCode;
}

}  // namespace

int ExpandCmd::Execute(const ::cli::Command& command, std::string* output) {
  return Dispatch(*this, command, output, kExpandUsage, false);
}

int ExpandCmd::Create(const ::cli::Command& command, std::string* output) {
  const std::vector<std::string> items = SplitItems(command.args().at("create"));
  *output = CreateHeader("expand", items.size());
  for (std::string item : items) {
    if (!ValidAddress(item)) {
      *output += "input slotserver ip port not valid";
      return -1;
    }
    const int created = Service().CreateExpandTask(item);
    *output += fmt::format(" {:>8}", item);
    if (created != 0) {
      *output += " |  failed\n";
      return created;
    }
    *output += " |  success\n";
  }
  return 0;
}

int ExpandCmd::Do(const ::cli::Command& /*command*/, std::string* output) {
  return DoAnswer("expand", Service().DoExpandTask(), output);
}

int ExpandCmd::Query(const ::cli::Command& /*command*/, std::string* output) {
  std::vector<TaskInfo> tasks;
  const common::Error err = Service().QueryExpandTask(tasks);
  return QueryAnswer("expand", err, tasks, output);
}

int ShrinkCmd::Execute(const ::cli::Command& command, std::string* output) {
  return Dispatch(*this, command, output, kShrinkUsage, true);
}

int ShrinkCmd::Create(const ::cli::Command& command, std::string* output) {
  const std::vector<std::string> items = SplitItems(command.args().at("create"));
  *output = CreateHeader("shrink", items.size());
  for (std::string item : items) {
    if (!ValidAddress(item)) {
      *output += "input slotserver ip port not valid";
      return -1;
    }
    const common::Error created = Service().CreateShrinkTask(item);
    if (!created.Ok()) {
      *output = created.Message();
      return -1;
    }
    *output += fmt::format(" {:>8} |  success\n", item);
  }
  return 0;
}

int ShrinkCmd::Do(const ::cli::Command& /*command*/, std::string* output) {
  return DoAnswer("shrink", Service().DoShrinkTask(), output);
}

int ShrinkCmd::Query(const ::cli::Command& /*command*/, std::string* output) {
  std::vector<TaskInfo> tasks;
  const common::Error err = Service().QueryShrinkTask(tasks);
  return QueryAnswer("shrink", err, tasks, output);
}

int HandleExpandCommand(::cli::Command&& command, std::string* output) {
  ExpandCmd cmd;
  return cmd.Execute(command, output);
}

int HandleShrinkCommand(::cli::Command&& command, std::string* output) {
  ShrinkCmd cmd;
  return cmd.Execute(command, output);
}

int HandleLogCommand(::cli::Command&& command, std::string* output) {
  std::map<std::string, std::string> options(command.args().begin(), command.args().end());
  return common::console::ExecuteLogCommand(&options, output);
}

}  // namespace cli
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
