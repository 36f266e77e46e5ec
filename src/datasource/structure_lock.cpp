#include "datasource/structure_lock.h"

#include <algorithm>

namespace oxvane::datasource {
namespace {

// Context has no wake-up signal; a waiter re-checks it this often.
constexpr auto kLockWaitSlice = std::chrono::milliseconds(20);

}  // namespace

StructureLock& StructureLock::operator=(StructureLock&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = other.owner_;
    id_ = std::move(other.id_);
    other.owner_ = nullptr;
  }
  return *this;
}

void StructureLock::Release() {
  if (owner_ == nullptr) return;
  owner_->Release(id_);
  owner_ = nullptr;
}

Result<StructureLock> StructureLocks::Acquire(const Context& ctx, std::string_view data_source_id) {
  OX_RETURN_IF_ERROR(ctx.Err());
  std::unique_lock lock(mu_);
  auto [it, fresh] = entries_.try_emplace(std::string(data_source_id));
  if (fresh) return StructureLock(this, std::string(data_source_id));
  Waiter me;
  it->second.waiters.push_back(&me);
  const auto give_up = std::chrono::steady_clock::now() + wait_;
  while (!me.granted) {
    auto wake = std::min(std::chrono::steady_clock::now() + kLockWaitSlice, give_up);
    if (auto deadline = ctx.Deadline(); deadline && *deadline < wake) wake = *deadline;
    cv_.wait_until(lock, wake);
    if (me.granted) break;
    Status done = ctx.Err();
    if (done.ok() && std::chrono::steady_clock::now() < give_up) continue;
    // The entry stays while its holder has it, so the waiter is still in line.
    auto& line = entries_.find(data_source_id)->second.waiters;
    line.erase(std::find(line.begin(), line.end(), &me));
    if (!done.ok()) return done;
    return Status::Of(kErrStructureBusy);
  }
  return StructureLock(this, std::string(data_source_id));
}

void StructureLocks::Release(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.waiters.empty()) {
    entries_.erase(it);
    return;
  }
  // Handed straight to the longest waiter, so no newcomer overtakes it.
  it->second.waiters.front()->granted = true;
  it->second.waiters.pop_front();
  cv_.notify_all();
}

}  // namespace oxvane::datasource
