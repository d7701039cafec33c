// Returning free pages to the file system in bounded steps, and the page figures that
// tell housekeeping when it is worth doing.
#include <charconv>
#include <string>

#include "base/format.h"
#include "store/db.h"
#include "store/store.h"

namespace edge::store {

namespace {

Result<int64_t> queryInt(Store::DB& db, const char* sql) {
  auto text = db.queryText(sql);
  if (!text) return Fail(text.error());
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size()) {
    return Fail(Errorf("store: %s gave %q", sql, *text));
  }
  return v;
}

}  // namespace

Result<SpaceStats> Store::Space() {
  return read([](DB& db) -> Result<SpaceStats> {
    SpaceStats s;
    auto size = queryInt(db, "PRAGMA page_size");
    if (!size) return Fail(size.error());
    auto pages = queryInt(db, "PRAGMA page_count");
    if (!pages) return Fail(pages.error());
    auto free = queryInt(db, "PRAGMA freelist_count");
    if (!free) return Fail(free.error());
    auto mode = queryInt(db, "PRAGMA auto_vacuum");
    if (!mode) return Fail(mode.error());
    s.PageSize = *size;
    s.Pages = *pages;
    s.FreePages = *free;
    s.Reclaimable = *mode == 2;  // 2 = incremental
    return s;
  });
}

Result<int64_t> Store::IncrementalVacuumStep(int64_t maxPages) {
  // incremental_vacuum with 0 or less would return every free page in one go.
  if (maxPages <= 0) return Fail(Errorf("store: vacuum step of %d pages", maxPages));
  const std::string sql = "PRAGMA incremental_vacuum(" + std::to_string(maxPages) + ")";
  return transact(Lane::kBulk, true, [&](DB& db) -> Result<int64_t> {
    if (auto r = db.exec(sql.c_str()); !r) return Fail(r.error());
    return queryInt(db, "PRAGMA freelist_count");
  });
}

Result<void> Store::Checkpoint() {
  // A checkpoint cannot run inside a transaction.
  LaneLock::Guard lock(mu_, Lane::kBulk);
  if (!db_) return Fail(ErrClosed);
  return db_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace edge::store
