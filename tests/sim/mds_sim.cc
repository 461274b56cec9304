// A simulated metadata server; see mds_sim.h.
#include "tests/sim/mds_sim.h"

#include <chrono>
#include <thread>

#include "rpc/closure.h"
#include "tests/sim/knobs.h"

namespace quarn {
namespace tarn {
namespace sim {

namespace {

// Answers the metadata RPCs of the stream file system from two maps: names_ leads from a full path
// to its kind and inode number, inodes_ from that number to the data map and the clients holding
// it open. Every handler passes its work as a body to Serve, which fetches the method's script,
// runs the body under mu_ and writes the result code. The set-up and inspection methods of MdsSim
// work on the same maps under the same mutex. SetKnob fills the script tables that Scripted reads
// on each request.
constexpr uint64_t kMaxDelayMs = 60000;
// The stream file system's own answers.
constexpr int32_t kFileExists = 12618;
// Also the answer when the path exists but is a directory.
constexpr int32_t kFileMissing = 12625;
constexpr int32_t kDirExists = 12626;
// Also the answer when the path exists but is a file.
constexpr int32_t kDirMissing = 12627;
// Answers an open for writing while another client writes, and an update from a client that is not
// the writer.
constexpr int32_t kInodeWritten = 12628;
constexpr int32_t kInodeMissing = 12636;
// Answers a close from a client that does not hold the inode open in that mode.
constexpr int32_t kNotReferenced = 12653;

// The reply's common part: r, or nothing at all.
void SetHeader(::streamfs::MetaCommonReponseInfo* header, int32_t r) { header->set_r(r); }

}  // namespace

// Nested in MdsSim to reach its private maps. Handlers touch them only inside the body given to
// Serve, where mu_ is held, so a body must not call a MdsSim method that locks mu_ itself.
class MdsSim::Service : public ::streamfs::ClientToMdsMetaService {
 public:
  explicit Service(MdsSim* sim) : sim_(sim) {}

  // Runs `body` (under the sim's lock) for the namespace's own answer, unless r is scripted; the header
  // is set last (or left out).
  template <typename Response, typename Body>
  void Serve(const char* method, Response* response, ::streamfs::MetaCommonReponseInfo* (Response::*header)(),
             google::protobuf::Closure* done, Body body) {
    // Runs done when Serve returns, so the reply leaves after the delay and after the header is
    // written.
    rpc::ClosureGuard guard(done);
    bool no_header = false;
    // Must come before the lock below: Scripted takes mu_ itself, which is not recursive, and may
    // sleep, which under the lock would hold up every other request.
    const int32_t scripted = sim_->Scripted(method, &no_header);
    int32_t r = 0;
    {
      std::lock_guard<std::mutex> lock(sim_->mu_);
      // The body runs even when r is scripted, so its effect stands. With
      // r=DealCreateFileRequest:5 the file is created and the reply says 5; a retry after the knob
      // is cleared then gets 12618.
      r = body();
    }
    if (scripted != 0) r = scripted;
    // Calling the accessor is what creates the common part, so skipping the call leaves it absent
    // from the reply. The accessor is a parameter because some replies keep this part in metainfo
    // and others in response.
    if (!no_header) SetHeader((response->*header)(), r);
  }

  void DealCreateDirRequest(google::protobuf::RpcController*, const ::streamfs::CreateDirRequest* request,
                            ::streamfs::CreateDirResponse* response, google::protobuf::Closure* done) override {
    Serve("DealCreateDirRequest", response, &::streamfs::CreateDirResponse::mutable_response, done, [&] {
      // Files and directories share one map, so a file at this path also answers kDirExists.
      if (sim_->names_.count(request->path()) != 0) return kDirExists;
      sim_->names_[request->path()] = Entry{true, 0};
      return 0;
    });
  }

  void DealCreateFileRequest(google::protobuf::RpcController*, const ::streamfs::CreateFileRequest* request,
                             ::streamfs::CreateFileResponse* response, google::protobuf::Closure* done) override {
    Serve("DealCreateFileRequest", response, &::streamfs::CreateFileResponse::mutable_response, done, [&] {
      if (sim_->names_.count(request->path()) != 0) return kFileExists;
      // The reply does not carry the number; a client gets it from DealQueryInodeNoRequest.
      // Creating does not open the file either: the new inode has no writer.
      const uint64_t inode = sim_->NewInodeLocked();
      sim_->names_[request->path()] = Entry{false, inode};
      return 0;
    });
  }

  void DealQueryInodeNoRequest(google::protobuf::RpcController*, const ::streamfs::QueryInodeNoRequest* request,
                               ::streamfs::QueryInodeNoResponse* response, google::protobuf::Closure* done) override {
    Serve("DealQueryInodeNoRequest", response, &::streamfs::QueryInodeNoResponse::mutable_response, done, [&] {
      const auto found = sim_->names_.find(request->path());
      if (found == sim_->names_.end() || found->second.dir) return kFileMissing;
      response->set_inode_no(found->second.inode_no);
      return 0;
    });
  }

  void DealCloseFileRequest(google::protobuf::RpcController*, const ::streamfs::CloseFileRequest* request,
                            ::streamfs::CloseFileResponse* response, google::protobuf::Closure* done) override {
    Serve("DealCloseFileRequest", response, &::streamfs::CloseFileResponse::mutable_response, done, [&] {
      const auto found = sim_->inodes_.find(request->inode_no());
      if (found == sim_->inodes_.end()) return kInodeMissing;
      const uint64_t client = request->info().client_id();
      if (request->mode() == ::streamfs::MODE_RW) {
        // Only the current writer can end the write open; any mode other than MODE_RW is treated
        // as a read close.
        if (found->second.writer != client) return kNotReferenced;
        found->second.writer = 0;
      } else if (found->second.readers.erase(client) == 0) {
        // erase returns 0 when the client is not among the readers, so a second read close by the
        // same client ends here.
        return kNotReferenced;
      }
      return 0;
    });
  }

  void DealDeleteFileRequest(google::protobuf::RpcController*, const ::streamfs::DeleteFileRequest* request,
                             ::streamfs::DeleteFileResponse* response, google::protobuf::Closure* done) override {
    Serve("DealDeleteFileRequest", response, &::streamfs::DeleteFileResponse::mutable_response, done, [&] {
      const auto found = sim_->names_.find(request->path());
      if (found == sim_->names_.end() || found->second.dir) return kFileMissing;
      // Open readers or a writer do not hold the deletion back; their later close finds no inode
      // and gets 12636. The inode goes first because its number is read through the iterator that
      // the next line invalidates.
      sim_->inodes_.erase(found->second.inode_no);
      sim_->names_.erase(found);
      return 0;
    });
  }

  void DealDeleteDirRequest(google::protobuf::RpcController*, const ::streamfs::DeleteDirRequest* request,
                            ::streamfs::DeleteDirResponse* response, google::protobuf::Closure* done) override {
    Serve("DealDeleteDirRequest", response, &::streamfs::DeleteDirResponse::mutable_response, done, [&] {
      const auto found = sim_->names_.find(request->path());
      if (found == sim_->names_.end() || !found->second.dir) return kDirMissing;
      sim_->names_.erase(found);
      return 0;
    });
  }

  void DealRenameFileRequest(google::protobuf::RpcController*, const ::streamfs::RenameFileRequest* request,
                             ::streamfs::RenameFileResponse* response, google::protobuf::Closure* done) override {
    Serve("DealRenameFileRequest", response, &::streamfs::RenameFileResponse::mutable_response, done,
          [&] { return Rename(request->old_path(), request->new_path(), false); });
  }

  void DealRenameDirRequest(google::protobuf::RpcController*, const ::streamfs::RenameDirRequest* request,
                            ::streamfs::RenameDirResponse* response, google::protobuf::Closure* done) override {
    Serve("DealRenameDirRequest", response, &::streamfs::RenameDirResponse::mutable_response, done,
          [&] { return Rename(request->old_path(), request->new_path(), true); });
  }

  void DealListRequest(google::protobuf::RpcController*, const ::streamfs::ListRequest* request,
                       ::streamfs::ListResponse* response, google::protobuf::Closure* done) override {
    Serve("DealListRequest", response, &::streamfs::ListResponse::mutable_response, done, [&] {
      // The trailing slash keeps the directory itself and siblings out: listing /a/b must not
      // return /a/bc.
      const std::string prefix = request->dir_path() + "/";
      // Paths are sorted and start is exclusive, so a client passes the last path it received.
      // With /d/a, /d/b and /d/c and a max_count of 2, the first page holds a and b, and
      // start=/d/b gives c.
      auto it = request->start().empty() || sim_->ignore_start_ ? sim_->names_.lower_bound(prefix)
                                                                : sim_->names_.upper_bound(request->start());
      // Paths sharing the prefix are adjacent in the sorted map, so the first one without it ends
      // the listing.
      for (; it != sim_->names_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        // Tested before adding, so a max_count of 0 gives an empty page.
        if (static_cast<uint32_t>(response->entrys_size()) >= request->max_count()) break;
        // For /d, the path /d/sub/x has a slash after the prefix and is skipped without counting
        // towards max_count, while /d/sub is listed.
        if (it->first.find('/', prefix.size()) != std::string::npos) continue;  // deeper entries
        ::streamfs::MetaInfo* entry = response->add_entrys();
        entry->set_type(it->second.dir ? ::streamfs::DIR : ::streamfs::FILE);
        entry->set_path(it->first);
      }
      return 0;
    });
  }

  void DealUpdateInodeRequest(google::protobuf::RpcController*, const ::streamfs::UpdateInodeRequest* request,
                              ::streamfs::UpdateInodeResponse* response, google::protobuf::Closure* done) override {
    Serve("DealUpdateInodeRequest", response, &::streamfs::UpdateInodeResponse::mutable_metainfo, done, [&] {
      const auto found = sim_->inodes_.find(request->inode_no());
      if (found == sim_->inodes_.end()) return kInodeMissing;
      // Writing needs an earlier MODE_RW open: while nobody writes, writer is 0 and a nonzero
      // client id does not match.
      if (found->second.writer != request->info().client_id()) return kInodeWritten;
      // Replaces the stored record whole; fields left out of the request are not kept from the old
      // one.
      found->second.info = request->inode_info();
      return 0;
    });
  }

  void DealQueryPathRequest(google::protobuf::RpcController*, const ::streamfs::QueryPathRequest* request,
                            ::streamfs::QueryPathResponse* response, google::protobuf::Closure* done) override {
    Serve("DealQueryPathRequest", response, &::streamfs::QueryPathResponse::mutable_response, done, [&] {
      const auto found = sim_->names_.find(request->path());
      // A missing path is not an error here: r stays 0, is_exist is false and type is left unset.
      response->set_is_exist(found != sim_->names_.end());
      if (found != sim_->names_.end()) response->set_type(found->second.dir ? ::streamfs::DIR : ::streamfs::FILE);
      return 0;
    });
  }

  void DealOpenInodeRequest(google::protobuf::RpcController*, const ::streamfs::OpenInodeRequest* request,
                            ::streamfs::OpenInodeResponse* response, google::protobuf::Closure* done) override {
    Serve("DealOpenInodeRequest", response, &::streamfs::OpenInodeResponse::mutable_metainfo, done, [&] {
      const auto found = sim_->inodes_.find(request->i_no());
      if (found == sim_->inodes_.end()) return kInodeMissing;
      const uint64_t client = request->info().client_id();
      if (request->mode() == ::streamfs::MODE_RW) {
        // The client that already writes may open again. Readers are not looked at, so reading and
        // writing can overlap.
        if (found->second.writer != 0 && found->second.writer != client) return kInodeWritten;
        found->second.writer = client;
      } else if (request->mode() == ::streamfs::MODE_RO) {
        // A set, so two read opens by one client count as one and a single close ends both.
        found->second.readers.insert(client);
      }
      *response->mutable_inode_info() = found->second.info;
      return 0;
    });
  }

 private:
  // Called from a Serve body, so mu_ is already held. A source of the other kind counts as
  // missing, and the source is checked before the target. Renaming a path to itself answers that
  // the target exists.
  int32_t Rename(const std::string& from, const std::string& to, bool dir) {
    const auto found = sim_->names_.find(from);
    if (found == sim_->names_.end() || found->second.dir != dir) return dir ? kDirMissing : kFileMissing;
    if (sim_->names_.count(to) != 0) return dir ? kDirExists : kFileExists;
    // Adding to a std::map leaves iterators valid, so found can still be erased below. The inode
    // number moves along, so clients holding the file open are not affected.
    sim_->names_[to] = found->second;
    sim_->names_.erase(found);
    return 0;
  }

  MdsSim* sim_;
};

MdsSim::MdsSim(const std::string& address, uint32_t inode_prefix)
    : SimPeer("metadata server", address), service_(std::make_unique<Service>(this)), inode_prefix_(inode_prefix) {
  AddService(service_.get());
}

// Stops the peer while the service and the maps its handlers use still exist.
MdsSim::~MdsSim() { Stop(); }

// The caller holds mu_. Prefix 2 and counter 1 give 0x200000001; the cast comes first because
// shifting a 32-bit value by 32 is undefined. The counter starts at 1, which leaves 0 to directory
// entries.
uint64_t MdsSim::NewInodeLocked() {
  const uint64_t inode = (static_cast<uint64_t>(inode_prefix_) << 32) | next_inode_++;
  inodes_[inode].info.set_i_no(inode);
  return inode;
}

void MdsSim::AddDir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  names_[path] = Entry{true, 0};
}

// Adding a path again points it at a new inode; the earlier inode stays reachable by its number.
uint64_t MdsSim::AddFile(const std::string& path, const ::streamfs::MetaInodeInfo& inode) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t number = NewInodeLocked();
  inodes_[number].info = inode;
  // The copy above overwrote the number NewInodeLocked had stored, so it is set again.
  inodes_[number].info.set_i_no(number);
  names_[path] = Entry{false, number};
  return number;
}

bool MdsSim::Exists(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  return names_.count(path) != 0;
}

bool MdsSim::InodeOf(uint64_t inode_no, ::streamfs::MetaInodeInfo* inode) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = inodes_.find(inode_no);
  // The caller's *inode is left as it was.
  if (it == inodes_.end()) return false;
  *inode = it->second.info;
  return true;
}

std::set<uint64_t> MdsSim::Readers(uint64_t inode_no) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = inodes_.find(inode_no);
  return it == inodes_.end() ? std::set<uint64_t>() : it->second.readers;
}

// An unknown inode also gives 0; InodeOf tells the two cases apart.
uint64_t MdsSim::Writer(uint64_t inode_no) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = inodes_.find(inode_no);
  return it == inodes_.end() ? 0 : it->second.writer;
}

int32_t MdsSim::Scripted(const std::string& method, bool* no_header) {
  int64_t delay = 0;
  int32_t r = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = delay_ms_.find(method); it != delay_ms_.end()) delay = it->second;
    if (auto it = r_.find(method); it != r_.end()) r = it->second;
    *no_header = no_header_.count(method) != 0;
  }
  // Sleeps without the lock. The script was read before the wait, so a knob changed meanwhile
  // counts from the next request on.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return r;
}

common::Error MdsSim::SetKnob(const std::string& setting) {
  std::string name, value;
  SplitKnobSetting(setting, &name, &value);
  std::string method, number;
  // The one branch that does not return: after emptying the tables here it goes on to
  // SimPeer::SetKnob, so the base class sees the clear as well.
  if (name == "clear") {
    std::lock_guard<std::mutex> lock(mu_);
    r_.clear();
    delay_ms_.clear();
    no_header_.clear();
    ignore_start_ = false;
  } else if (name == "ignorestart") {
    if (value != "0" && value != "1") return InvalidKnob("ignorestart takes 0 or 1: " + value);
    std::lock_guard<std::mutex> lock(mu_);
    ignore_start_ = value == "1";
    return common::Error();
  } else if (name == "noheader") {
    std::lock_guard<std::mutex> lock(mu_);
    if (value.empty()) {
      no_header_.clear();
    } else {
      // Adds to the methods already listed.
      no_header_.insert(value);
    }
    return common::Error();
  } else if (name == "r" || name == "delay") {
    // The method name is not checked against the service; a misspelled one is stored and never
    // matches a request.
    if (!SplitKnobPair(value, &method, &number) || method.empty()) {
      return InvalidKnob(name + " takes <method>:<number>: " + value);
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (name == "r") {
      int32_t r = 0;
      if (!ParseKnobInt32(number, &r)) return InvalidKnob("r takes <method>:<int32>: " + value);
      // Serve takes 0 as not scripted, so a 0 is erased rather than stored and disappears from
      // KnobsText too.
      if (r == 0) {
        r_.erase(method);
      } else {
        r_[method] = r;
      }
    } else {
      uint64_t ms = 0;
      if (!ParseKnobUint(number, kMaxDelayMs, &ms)) return InvalidKnob("delay takes <method>:<ms up to 60000>");
      if (ms == 0) {
        delay_ms_.erase(method);
      } else {
        delay_ms_[method] = static_cast<int64_t>(ms);
      }
    }
    return common::Error();
  }
  return SimPeer::SetKnob(setting);
}

// Each item has the form SetKnob accepts, separated by spaces, such as "r=DealListRequest:5
// ignorestart=1".
std::string MdsSim::KnobsText() const {
  std::string text;
  auto add = [&text](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [method, r] : r_) add("r=" + method + ":" + std::to_string(r));
    for (const auto& [method, ms] : delay_ms_) add("delay=" + method + ":" + std::to_string(ms));
    for (const std::string& method : no_header_) add("noheader=" + method);
    if (ignore_start_) add("ignorestart=1");
  }
  const std::string common_knobs = SimPeer::KnobsText();
  if (!common_knobs.empty()) add(common_knobs);
  return text;
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
