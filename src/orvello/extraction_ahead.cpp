/*
 * Extracts files on worker threads before the build asks for them. Entries queued by add are
 * claimed in order by the run loops, and take hands over a finished result or nothing, in which
 * case the caller extracts the file itself. One mutex guards the slots and counters, but is
 * released during the extraction. After the last add, close lets idle workers end; destruction
 * stops them and joins.
 */
#include <sys/stat.h>

#include "common/parallel.hpp"
#include "orvello/build.hpp"
#include "orvello/build_internal.hpp"

namespace trevik::orvello {

namespace detail {

ExtractionAheadWork::ExtractionAheadWork(const syntax::ParserPool& like, std::size_t workers)
    : provider_(like.provider()),
      budget_(like.parse_cpu_budget()),
      budget_per_mib_(like.parse_cpu_budget_per_mib()) {
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

ExtractionAheadWork::~ExtractionAheadWork() {
  stop();
  for (std::thread& thread : threads_) thread.join();
}

void ExtractionAheadWork::stop() {
  {
    common::MutexLock lock(mutex_);
    stop_ = true;
  }
  more_.notify_all();
}

void ExtractionAheadWork::add(std::size_t entry, const CapturedFile& file) {
  {
    common::MutexLock lock(mutex_);
    by_entry_.emplace(entry, slots_.size());
    slots_.push_back({.file = file});
  }
  more_.notify_one();
}

void ExtractionAheadWork::close() {
  {
    common::MutexLock lock(mutex_);
    closed_ = true;
  }
  more_.notify_all();
}

std::optional<Extracted> ExtractionAheadWork::take(std::size_t entry, const CapturedFile& file) {
  common::UniqueLock lock(mutex_);
  const auto found = by_entry_.find(entry);
  if (found == by_entry_.end()) return std::nullopt;
  Slot& slot = slots_[found->second];
  // The entry number alone is not enough: a result is given out only for a capture equal in every
  // field to the one queued.
  if (!(slot.file == file)) return std::nullopt;
  while (slot.state == Slot::State::Running) done_.wait(lock.native());
  const bool done = slot.state == Slot::State::Done;
  // Marking a slot that is still queued makes the workers skip it, so the file is not extracted
  // twice. A second take finds Taken and gets nothing.
  slot.state = Slot::State::Taken;
  if (!done) return std::nullopt;
  // Workers wait for room only at the cap or above, so just the step from RESULTS_HELD to one
  // below needs to wake them.
  if (held_-- == RESULTS_HELD) more_.notify_all();
  return std::move(slot.out);
}

void ExtractionAheadWork::run() {
  // Made with the first file, and deleted after the lock is let go.
  std::optional<syntax::ParserPool> pool;
  common::UniqueLock lock(mutex_);
  for (;;) {
    // The count rises only after an extraction, so it can pass the cap: at one below it with three
    // workers busy, it may end two above.
    while (!stop_ && ((!closed_ && next_ == slots_.size()) || held_ >= RESULTS_HELD))
      more_.wait(lock.native());
    if (stop_ || next_ == slots_.size()) return;
    Slot& slot = slots_[next_++];
    if (slot.state != Slot::State::Queued) continue;
    slot.state = Slot::State::Running;
    lock.unlock();
    Extracted out;
    bool extracted = false;
    try {
      struct stat st {};
      // A failed stat or a file of EARLY_FILE_BYTES or more leaves the slot Declined.
      if (::stat(slot.file.source_path->c_str(), &st) == 0 && st.st_size < EARLY_FILE_BYTES) {
        if (!pool) pool.emplace(provider_, budget_, budget_per_mib_);
        out = extract_one(slot.file, *pool, false);
        extracted = true;
      }
    } catch (...) {
      // The build extracts the file itself, and meets whatever stopped it.
    }
    lock.lock();
    slot.state = extracted ? Slot::State::Done : Slot::State::Declined;
    if (extracted) {
      slot.out = std::move(out);
      ++held_;
    }
    done_.notify_all();
  }
}

}  // namespace detail

ExtractionAhead::ExtractionAhead(const syntax::ParserPool& like)
    : work_(std::make_unique<detail::ExtractionAheadWork>(like, common::worker_count(common::MAX_WORKERS))) {}

ExtractionAhead::~ExtractionAhead() = default;

void ExtractionAhead::add(std::size_t entry, const CapturedFile& file) { work_->add(entry, file); }

void ExtractionAhead::close() { work_->close(); }

}  // namespace trevik::orvello
