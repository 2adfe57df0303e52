/*
 * Stores cloud records, their fields and query subscriptions in one SQLite database and serves
 * them through a private and a public view, told apart by a scope column. The views share one
 * connection, one mutex and the queues of injected faults. A call takes the mutex, lets beginCall
 * log it and possibly hand back a fault, and only then runs SQL. The functions ending in Locked
 * rely on the caller holding that mutex, and the two that write also on an open transaction. A
 * view holds the store by shared pointer, so the connection stays open while a view lives.
 */
#include "platform/cloud/SqliteCloudStore.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "TessaryCore/foundation/SecureRandom.hpp"

namespace tessary {

namespace {

// Being noreturn, it can end a function that must return a value, as in step and readValue. It
// throws the same type as the cloud errors, so handlers for CloudDatabaseError catch database
// failures too.
[[noreturn]] void storeFailure(const std::string& what) {
  throw CloudDatabaseError(CloudErrorCode::internalError, std::nullopt, "Local cloud store: " + what);
}

// One prepared statement; every outside value goes in through a bound parameter.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    // The destructor does not run when a constructor throws. Nothing leaks, because SQLite leaves
    // the statement null when preparing fails.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) storeFailure(sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1, while the column readers below count from 0. SQLITE_TRANSIENT makes
  // SQLite copy the text, so a temporary such as a fresh change tag can be bound. The explicit
  // length keeps embedded zero bytes.
  Statement& bind(int i, const std::string& text) {
    check(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  Statement& bind(int i, double v) {
    check(sqlite3_bind_double(stmt_, i, v));
    return *this;
  }
  Statement& bind(int i, const Bytes& b) {
    // An empty blob must stay a blob, not NULL.
    check(b.empty() ? sqlite3_bind_zeroblob(stmt_, i, 0)
                    : sqlite3_bind_blob(stmt_, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bindNull(int i) {
    check(sqlite3_bind_null(stmt_, i));
    return *this;
  }
  // An absent text becomes NULL and an empty one stays an empty text; optionalText keeps the two
  // apart when reading.
  Statement& bind(int i, const std::optional<std::string>& text) { return text ? bind(i, *text) : bindNull(i); }

  // True while rows come.
  bool step() {
    // Any other result throws, including a database still locked after the busy timeout.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    storeFailure(sqlite3_errmsg(db_));
  }
  void run() {
    while (step()) {
    }
  }

  std::string text(int col) const {
    // The order matters: reading the text may convert the value to UTF-8, and the byte count asked
    // for afterwards then describes that converted text.
    auto p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::optional<std::string> optionalText(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return text(col);
  }
  Bytes blob(int col) const {
    // SQLite gives a null pointer for a zero-length blob as well as for NULL; both become empty
    // Bytes.
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    return p ? Bytes(p, p + sqlite3_column_bytes(stmt_, col)) : Bytes();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

 private:
  void check(int rc) {
    // The message belongs to the connection's latest failed call, so it is read before another
    // call can replace it.
    if (rc != SQLITE_OK) storeFailure(sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Stored kinds of a value; the query filter compares kind and value.
enum ValueKind : std::int64_t { kText = 0, kBytes = 1, kDate = 2, kInteger = 3, kDouble = 4 };

// The stored kind is the variant's index, so the numbers in ValueKind must follow the order of the
// alternatives in CloudValue. Reordering either one would make readValue misread rows already on
// disk.
void bindValue(Statement& s, int kindIndex, int valueIndex, const CloudValue& value) {
  s.bind(kindIndex, static_cast<std::int64_t>(value.index()));
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // A date is stored as a plain number of seconds; only its kind, 2 instead of 4, sets it
        // apart from a double.
        if constexpr (std::is_same_v<V, Date>)
          s.bind(valueIndex, v.secondsSince1970);
        else
          s.bind(valueIndex, v);
      },
      value);
}

CloudValue readValue(const Statement& s, int kindCol, int valueCol) {
  // A NULL kind reads as 0 and would pass for text, so a caller with a nullable column checks for
  // NULL first, as fetchSubscription does.
  switch (s.integer(kindCol)) {
    case kText: return s.text(valueCol);
    case kBytes: return s.blob(valueCol);
    case kDate: return Date{s.real(valueCol)};
    case kInteger: return s.integer(valueCol);
    case kDouble: return s.real(valueCol);
    default: storeFailure("unknown value kind");
  }
}

// The call times kept per operation: enough for any test, bounded for a long-lived store.
constexpr std::size_t kCallTimesKept = 1024;

// Eight random bytes in hex. Tags are compared only for equality, so they need no order or
// counter.
std::string newChangeTag() { return hexEncode(SecureRandom::data(8)); }

// Creates the file owner-only before SQLite opens it; SQLite gives its journal the
// same mode.
void createPrivateFile(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // Only a folder created here is narrowed to its owner; one that already exists keeps its mode.
  if (!parent.empty() && !std::filesystem::exists(parent)) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) storeFailure("cannot create the store's folder: " + ec.message());
    ::chmod(parent.c_str(), 0700);
  }
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode given
  // here applies only to a new file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) storeFailure(std::string("cannot open the store file: ") + std::strerror(errno));
  // Brings a file that already existed to the same mode, working on the open descriptor rather
  // than on the path.
  const int rc = ::fchmod(fd, 0600);
  // Saved because close may overwrite errno before the message is built.
  const int savedErrno = errno;
  ::close(fd);
  if (rc != 0) storeFailure(std::string("cannot restrict the store file: ") + std::strerror(savedErrno));
}

}  // namespace

// One database of the store: private or public records and subscriptions.
class SqliteCloudStore::Database final : public CloudDatabase {
 public:
  Database(std::shared_ptr<SqliteCloudStore> store, Scope scope) : store_(std::move(store)), scope_(scope) {}

  CloudRecord fetchRecord(const CloudRecordID& id) override {
    std::lock_guard lock(store_->mutex_);
    if (auto fault = store_->beginCall(Operation::fetchRecord, {id.recordName})) throw CloudDatabaseError(fault->code, fault->retryAfterSeconds);
    return store_->fetchLocked(scope_, id);
  }

  CloudModifyResult modifyRecords(const std::vector<CloudRecord>& saving, const std::vector<CloudRecordID>& deleting,
                                  CloudSavePolicy policy, bool atomically) override {
    std::lock_guard lock(store_->mutex_);
    CloudModifyResult result;
    std::vector<std::string> names;
    // All names in the batch are gathered so that a fault aimed at one record fires wherever that
    // record stands, among the saves or the deletes.
    for (const auto& r : saving) names.push_back(r.recordID().recordName);
    for (const auto& id : deleting) names.push_back(id.recordName);
    if (auto fault = store_->beginCall(Operation::modifyRecords, names)) {
      const CloudDatabaseError error(fault->code, fault->retryAfterSeconds);
      // No SQL has run yet, so an injected fault leaves the data as it was. It is thrown, or set
      // as the result of each record to save, or shown by results that are simply missing;
      // deletions get no entry in either of the last two.
      switch (fault->delivery) {
        case Fault::Delivery::thrown: throw error;
        case Fault::Delivery::recordResult:
          for (const auto& r : saving) result.saveResults.insert_or_assign(r.recordID(), error);
          return result;
        case Fault::Delivery::missingRecordResult: return result;
      }
    }
    // IMMEDIATE takes the write lock at once, so no other connection can change a record between
    // the tag check in saveOneLocked and the write. It stands before the try because a failed
    // BEGIN leaves nothing to roll back.
    store_->exec("BEGIN IMMEDIATE");
    bool failed = false;
    try {
      for (const auto& record : saving) {
        // A save touches the record row and then several field rows. The savepoint lets a failure
        // undo just this record while the earlier ones stay in the transaction.
        store_->exec("SAVEPOINT one");
        try {
          result.saveResults.insert_or_assign(record.recordID(), store_->saveOneLocked(scope_, record, policy));
          store_->exec("RELEASE one");
        } catch (const CloudDatabaseError& e) {
          store_->exec("ROLLBACK TO one");
          // ROLLBACK TO undoes the work but leaves the savepoint open, so it must be released too,
          // or the next record would nest inside it.
          store_->exec("RELEASE one");
          result.saveResults.insert_or_assign(record.recordID(), e);
          failed = true;
        }
      }
      for (const auto& id : deleting) {
        try {
          // An unknown record is noticed because its DELETE removed no row, so that case leaves
          // nothing to undo.
          store_->deleteOneLocked(scope_, id);
          result.deleteResults.insert_or_assign(id, std::nullopt);
        } catch (const CloudDatabaseError& e) {
          result.deleteResults.insert_or_assign(id, e);
          failed = true;
        }
      }
      if (atomically && failed) {
        store_->exec("ROLLBACK");
        const CloudDatabaseError batch(CloudErrorCode::batchRequestFailed);
        // Entries that had succeeded turn into batchRequestFailed, while the real causes keep
        // their own error. If A saved and B was stale, A reports batchRequestFailed and B
        // serverRecordChanged.
        for (auto& [id, r] : result.saveResults)
          if (std::holds_alternative<CloudRecord>(r)) r = batch;
        for (auto& [id, e] : result.deleteResults)
          if (!e) e = batch;
        return result;
      }
      store_->exec("COMMIT");
    } catch (...) {
      // Called directly because the store's exec throws on failure, which would replace the error
      // being passed on. The result is ignored: SQLite may already have rolled back by itself.
      sqlite3_exec(store_->db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    return result;
  }

  CloudRecord save(const CloudRecord& record) override {
    std::lock_guard lock(store_->mutex_);
    // Counts as a modifyRecords call and draws on the same fault queue, but a fault is thrown here
    // whatever its delivery says.
    if (auto fault = store_->beginCall(Operation::modifyRecords, {record.recordID().recordName}))
      throw CloudDatabaseError(fault->code, fault->retryAfterSeconds);
    store_->exec("BEGIN IMMEDIATE");
    try {
      auto saved = store_->saveOneLocked(scope_, record, CloudSavePolicy::ifServerRecordUnchanged);
      store_->exec("COMMIT");
      return saved;
    } catch (...) {
      sqlite3_exec(store_->db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  CloudQueryResult query(const CloudQuery& query, std::size_t resultsLimit) override {
    std::lock_guard lock(store_->mutex_);
    if (auto fault = store_->beginCall(Operation::query)) throw CloudDatabaseError(fault->code, fault->retryAfterSeconds);
    const char* all = "SELECT zone, name FROM records WHERE scope = ?1 AND type = ?2 ORDER BY rowid LIMIT ?3";
    // Encrypted fields never match a filter. The kind is compared along with the value because
    // SQLite holds the integer 1 and the double 1.0 to be equal.
    const char* filtered =
        "SELECT r.zone, r.name FROM records r WHERE r.scope = ?1 AND r.type = ?2 AND EXISTS ("
        "SELECT 1 FROM fields f WHERE f.scope = r.scope AND f.zone = r.zone AND f.name = r.name "
        "AND f.key = ?4 AND f.encrypted = 0 AND f.kind = ?5 AND f.value = ?6) ORDER BY r.rowid LIMIT ?3";
    // Scope, type and limit have the same parameter numbers in both texts, so only the filter's
    // three need a condition.
    Statement s(store_->db_, query.filter ? filtered : all);
    s.bind(1, static_cast<std::int64_t>(scope_)).bind(2, query.recordType);
    const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(resultsLimit, 1'000'000));
    // One row more than wanted is requested to learn whether others follow. With a limit of 100,
    // 101 rows mean that the last is dropped and moreComing is set. The cap above keeps the cast
    // and this addition from overflowing.
    s.bind(3, limit + 1);
    if (query.filter) {
      s.bind(4, query.filter->fieldName);
      bindValue(s, 5, 6, query.filter->equals);
    }
    std::vector<CloudRecordID> ids;
    while (s.step()) ids.push_back(CloudRecordID{s.text(1), s.text(0)});
    CloudQueryResult result;
    if (ids.size() > static_cast<std::size_t>(limit)) {
      ids.resize(static_cast<std::size_t>(limit));
      result.moreComing = true;
    }
    for (const auto& id : ids) result.matchResults.emplace_back(id, store_->fetchLocked(scope_, id));
    return result;
  }

  void deleteRecord(const CloudRecordID& id) override {
    std::lock_guard lock(store_->mutex_);
    if (auto fault = store_->beginCall(Operation::deleteRecord, {id.recordName})) throw CloudDatabaseError(fault->code, fault->retryAfterSeconds);
    store_->exec("BEGIN IMMEDIATE");
    try {
      store_->deleteOneLocked(scope_, id);
      store_->exec("COMMIT");
    } catch (...) {
      sqlite3_exec(store_->db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  CloudQuerySubscription fetchSubscription(const std::string& subscriptionID) override {
    std::lock_guard lock(store_->mutex_);
    if (auto fault = store_->beginCall(Operation::fetchSubscription))
      throw CloudDatabaseError(fault->code, fault->retryAfterSeconds);
    Statement s(store_->db_,
                "SELECT record_type, filter_key, filter_kind, filter_value, fires, title, alert_body, category, "
                "sound_name, content_available FROM subscriptions WHERE scope = ?1 AND id = ?2");
    s.bind(1, static_cast<std::int64_t>(scope_)).bind(2, subscriptionID);
    if (!s.step()) throw CloudDatabaseError(CloudErrorCode::unknownItem);
    CloudQuerySubscription sub;
    sub.subscriptionID = subscriptionID;
    sub.recordType = s.text(0);
    // A NULL filter_key stands for no filter, and the kind and value are then not read.
    if (!s.isNull(1)) sub.filter = CloudQueryFilter{s.text(1), readValue(s, 2, 3)};
    // One bit per event: 1 creation, 2 update, 4 deletion. A stored 5 means creation and deletion;
    // saveSubscription packs the same bits.
    const auto fires = s.integer(4);
    sub.firesOnRecordCreation = fires & 1;
    sub.firesOnRecordUpdate = fires & 2;
    sub.firesOnRecordDeletion = fires & 4;
    sub.notificationInfo = CloudNotificationInfo{s.optionalText(5), s.optionalText(6), s.optionalText(7),
                                                 s.optionalText(8), s.integer(9) != 0};
    return sub;
  }

  CloudQuerySubscription saveSubscription(const CloudQuerySubscription& sub) override {
    std::lock_guard lock(store_->mutex_);
    if (auto fault = store_->beginCall(Operation::saveSubscription))
      throw CloudDatabaseError(fault->code, fault->retryAfterSeconds);
    // Refused only after beginCall, so the call is counted and may have used up a fault.
    if (sub.subscriptionID.empty()) throw CloudDatabaseError(CloudErrorCode::invalidArguments);
    // The key is scope and id: saving an id again replaces the whole row, while the same id in the
    // other scope is untouched.
    Statement s(store_->db_,
                "INSERT OR REPLACE INTO subscriptions (scope, id, record_type, filter_key, filter_kind, filter_value, "
                "fires, title, alert_body, category, sound_name, content_available) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    s.bind(1, static_cast<std::int64_t>(scope_)).bind(2, sub.subscriptionID).bind(3, sub.recordType);
    if (sub.filter) {
      s.bind(4, sub.filter->fieldName);
      bindValue(s, 5, 6, sub.filter->equals);
    } else {
      s.bindNull(4).bindNull(5).bindNull(6);
    }
    const std::int64_t fires = (sub.firesOnRecordCreation ? 1 : 0) | (sub.firesOnRecordUpdate ? 2 : 0) |
                               (sub.firesOnRecordDeletion ? 4 : 0);
    const auto& n = sub.notificationInfo;
    s.bind(7, fires).bind(8, n.title).bind(9, n.alertBody).bind(10, n.category).bind(11, n.soundName);
    s.bind(12, static_cast<std::int64_t>(n.shouldSendContentAvailable ? 1 : 0));
    s.run();
    return sub;
  }

 private:
  std::shared_ptr<SqliteCloudStore> store_;
  Scope scope_;
};

std::shared_ptr<SqliteCloudStore> SqliteCloudStore::open(const std::string& path, std::string containerIdentifier,
                                                         const Clock& clock) {
  const bool inMemory = path == ":memory:";
  if (!inMemory) createPrivateFile(path);
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so mutex_ must be held for every use
  // of db_ once the store is shared between threads.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | (inMemory ? 0 : SQLITE_OPEN_NOFOLLOW);
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. Its message is copied before the
    // handle is closed, as closing frees it.
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    storeFailure(message);
  }
  // From here the store owns the handle, so a failure while creating the tables closes it.
  std::shared_ptr<SqliteCloudStore> store(new SqliteCloudStore(db, std::move(containerIdentifier), clock));
  // Waits up to 5000 milliseconds for a lock held by another connection to the same file before
  // failing.
  sqlite3_busy_timeout(db, 5000);
  // The value and filter_value columns have no declared type, so SQLite stores what is bound
  // without converting it: the text "1" stays text. Existing tables are left as they are, so a
  // changed column list here does not reach an old file.
  store->exec(
      "CREATE TABLE IF NOT EXISTS records (scope INTEGER NOT NULL, zone TEXT NOT NULL, name TEXT NOT NULL, "
      "type TEXT NOT NULL, change_tag TEXT NOT NULL, created_at REAL NOT NULL, modified_at REAL NOT NULL, "
      "PRIMARY KEY (scope, zone, name));"
      "CREATE TABLE IF NOT EXISTS fields (scope INTEGER NOT NULL, zone TEXT NOT NULL, name TEXT NOT NULL, "
      "key TEXT NOT NULL, encrypted INTEGER NOT NULL, kind INTEGER NOT NULL, value, "
      "PRIMARY KEY (scope, zone, name, key));"
      "CREATE TABLE IF NOT EXISTS subscriptions (scope INTEGER NOT NULL, id TEXT NOT NULL, record_type TEXT NOT NULL, "
      "filter_key TEXT, filter_kind INTEGER, filter_value, fires INTEGER NOT NULL, title TEXT, alert_body TEXT, "
      "category TEXT, sound_name TEXT, content_available INTEGER NOT NULL, PRIMARY KEY (scope, id));");
  return store;
}

CloudContainerFactory SqliteCloudStore::localFactory(std::string folder, const Clock& clock) {
  // The clock is captured by reference and must outlive the factory. Each call opens a new store:
  // two calls with one identifier share the file but not their faults, counts or mutex.
  return [folder = std::move(folder), &clock](const std::string& identifier) -> std::shared_ptr<CloudContainer> {
    // The identifier becomes a file name, so it may hold no path separator and may not start with
    // a dot. "team.notes-1" passes; "a/b", ".." and an empty one give null.
    const bool plain = !identifier.empty() && identifier.size() <= 200 && identifier.front() != '.' &&
                       std::all_of(identifier.begin(), identifier.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '.' || c == '-' || c == '_';
                       });
    if (!plain) return nullptr;
    try {
      return open((std::filesystem::path(folder) / (identifier + ".sqlite")).string(), identifier, clock);
    } catch (const CloudDatabaseError&) {
      return nullptr;
    }
  };
}

SqliteCloudStore::SqliteCloudStore(sqlite3* db, std::string containerIdentifier, const Clock& clock)
    : db_(db), containerIdentifier_(std::move(containerIdentifier)), clock_(clock) {}

// Statements live only inside single calls, so none is left open here; sqlite3_close would refuse
// to close with one pending.
SqliteCloudStore::~SqliteCloudStore() { sqlite3_close(db_); }

CloudAccountStatus SqliteCloudStore::accountStatus() {
  std::lock_guard lock(mutex_);
  if (auto fault = beginCall(Operation::accountStatus)) throw CloudDatabaseError(fault->code, fault->retryAfterSeconds);
  return accountStatus_;
}

std::shared_ptr<CloudDatabase> SqliteCloudStore::privateCloudDatabase() {
  // shared_from_this needs a store already owned by a shared pointer, which open provides.
  return std::make_shared<Database>(shared_from_this(), Scope::privateScope);
}

std::shared_ptr<CloudDatabase> SqliteCloudStore::publicCloudDatabase() {
  return std::make_shared<Database>(shared_from_this(), Scope::publicScope);
}

void SqliteCloudStore::setAccountStatus(CloudAccountStatus status) {
  std::lock_guard lock(mutex_);
  accountStatus_ = status;
}

void SqliteCloudStore::injectFault(Operation operation, Fault fault) {
  std::lock_guard lock(mutex_);
  // Faults queue up per operation, and each is used once, the oldest fitting one first.
  faults_[static_cast<std::size_t>(operation)].push_back(fault);
}

void SqliteCloudStore::clearFaults() {
  std::lock_guard lock(mutex_);
  for (auto& queue : faults_) queue.clear();
}

std::size_t SqliteCloudStore::callCount(Operation operation) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<std::size_t>(operation)];
}

std::vector<std::chrono::nanoseconds> SqliteCloudStore::callTimes(Operation operation) const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock. It holds at most the latest 1024 times, while callCount
  // goes on counting.
  return callTimes_[static_cast<std::size_t>(operation)];
}

std::optional<SqliteCloudStore::Fault> SqliteCloudStore::beginCall(Operation operation,
                                                                   const std::vector<std::string>& recordNames) {
  const auto i = static_cast<std::size_t>(operation);
  // Counted and timed before a fault is looked for, so calls that fail by injection show up as
  // well.
  ++calls_[i];
  auto& times = callTimes_[i];
  if (times.size() >= kCallTimesKept) times.erase(times.begin());
  times.push_back(clock_.monotonicTime());
  auto& queue = faults_[i];
  auto applies = [&](const Fault& f) {
    // A fault without a record name fits any call; a named one fits only a call that lists that
    // name and otherwise stays queued. With a fault for "b" ahead of an unnamed one, a call for
    // "a" takes the second. Queries and subscription calls pass no names, so they meet only
    // unnamed faults.
    return !f.recordName || std::find(recordNames.begin(), recordNames.end(), *f.recordName) != recordNames.end();
  };
  auto it = std::find_if(queue.begin(), queue.end(), applies);
  if (it == queue.end()) return std::nullopt;
  // Copied first, since erasing invalidates the iterator.
  Fault fault = *it;
  queue.erase(it);
  return fault;
}

CloudRecord SqliteCloudStore::fetchLocked(Scope scope, const CloudRecordID& id) {
  Statement r(db_, "SELECT type, change_tag, created_at, modified_at FROM records WHERE scope = ?1 AND zone = ?2 AND name = ?3");
  r.bind(1, static_cast<std::int64_t>(scope)).bind(2, id.zoneName).bind(3, id.recordName);
  if (!r.step()) throw CloudDatabaseError(CloudErrorCode::unknownItem);
  Statement f(db_, "SELECT key, encrypted, kind, value FROM fields WHERE scope = ?1 AND zone = ?2 AND name = ?3");
  f.bind(1, static_cast<std::int64_t>(scope)).bind(2, id.zoneName).bind(3, id.recordName);
  std::map<std::string, CloudRecord::Field> fields;
  while (f.step()) fields.emplace(f.text(0), CloudRecord::Field{readValue(f, 2, 3), f.integer(1) != 0});
  return CloudRecord::restored(r.text(0), id, r.text(1), std::move(fields), Date{r.real(2)}, Date{r.real(3)});
}

CloudRecord SqliteCloudStore::saveOneLocked(Scope scope, const CloudRecord& record, CloudSavePolicy policy) {
  const auto& id = record.recordID();
  if (id.recordName.empty() || id.zoneName.empty() || record.recordType().empty())
    throw CloudDatabaseError(CloudErrorCode::invalidArguments);
  std::optional<std::string> serverType, serverTag;
  {
    // Reads the stored state that the checks below compare against; the braces finalize this
    // SELECT before the writes start.
    Statement s(db_, "SELECT type, change_tag FROM records WHERE scope = ?1 AND zone = ?2 AND name = ?3");
    s.bind(1, static_cast<std::int64_t>(scope)).bind(2, id.zoneName).bind(3, id.recordName);
    if (s.step()) {
      serverType = s.text(0);
      serverTag = s.text(1);
    }
  }
  // A stored record keeps its type under every policy.
  if (serverType && *serverType != record.recordType()) throw CloudDatabaseError(CloudErrorCode::invalidArguments);
  if (policy == CloudSavePolicy::ifServerRecordUnchanged) {
    // A record fetched with tag T1 fails once someone else has saved it under T2. One without a
    // tag counts as new, so it fails here too if the name is taken. Other policies skip both tag
    // checks and write over what is there.
    if (serverTag && record.recordChangeTag() != serverTag) throw CloudDatabaseError(CloudErrorCode::serverRecordChanged);
    if (!serverTag && record.recordChangeTag()) throw CloudDatabaseError(CloudErrorCode::unknownItem);  // deleted meanwhile
  }
  const double now = clock_.now().secondsSince1970;
  if (serverTag) {
    // Updating in place keeps created_at and the rowid, and so the record's position in query
    // results.
    Statement u(db_, "UPDATE records SET change_tag = ?4, modified_at = ?5 WHERE scope = ?1 AND zone = ?2 AND name = ?3");
    u.bind(1, static_cast<std::int64_t>(scope)).bind(2, id.zoneName).bind(3, id.recordName);
    u.bind(4, newChangeTag()).bind(5, now).run();
  } else {
    Statement i(db_,
                "INSERT INTO records (scope, zone, name, type, change_tag, created_at, modified_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)");
    i.bind(1, static_cast<std::int64_t>(scope)).bind(2, id.zoneName).bind(3, id.recordName);
    i.bind(4, record.recordType()).bind(5, newChangeTag()).bind(6, now).run();
  }

  auto writeKey = [&](const std::string& key) {
    auto it = record.fields().find(key);
    // A key listed as changed but absent from the fields was removed from the record, so its row
    // is deleted.
    if (it == record.fields().end()) {
      Statement d(db_, "DELETE FROM fields WHERE scope = ?1 AND zone = ?2 AND name = ?3 AND key = ?4");
      d.bind(1, static_cast<std::int64_t>(scope)).bind(2, id.zoneName).bind(3, id.recordName).bind(4, key).run();
      return;
    }
    Statement w(db_,
                "INSERT OR REPLACE INTO fields (scope, zone, name, key, encrypted, kind, value) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    w.bind(1, static_cast<std::int64_t>(scope)).bind(2, id.zoneName).bind(3, id.recordName).bind(4, key);
    w.bind(5, static_cast<std::int64_t>(it->second.encrypted ? 1 : 0));
    bindValue(w, 6, 7, it->second.value);
    w.run();
  };
  // Suppose the store has fields a and b, and the record holds only a changed a. With changedKeys
  // b survives; with the other policies all field rows are cleared first and b is gone.
  if (policy == CloudSavePolicy::changedKeys) {
    for (const auto& key : record.changedKeys()) writeKey(key);
  } else {
    Statement d(db_, "DELETE FROM fields WHERE scope = ?1 AND zone = ?2 AND name = ?3");
    d.bind(1, static_cast<std::int64_t>(scope)).bind(2, id.zoneName).bind(3, id.recordName).run();
    for (const auto& [key, field] : record.fields()) writeKey(key);
  }
  // Read back inside the same transaction, so the caller gets the new tag and times along with
  // fields it did not send.
  return fetchLocked(scope, id);
}

void SqliteCloudStore::deleteOneLocked(Scope scope, const CloudRecordID& id) {
  Statement r(db_, "DELETE FROM records WHERE scope = ?1 AND zone = ?2 AND name = ?3");
  r.bind(1, static_cast<std::int64_t>(scope)).bind(2, id.zoneName).bind(3, id.recordName).run();
  // The count covers the latest finished statement, so it must be read before the second DELETE.
  // The schema has no cascade: field rows left behind would reappear if the name were saved again
  // with changedKeys.
  if (sqlite3_changes(db_) == 0) throw CloudDatabaseError(CloudErrorCode::unknownItem);
  Statement f(db_, "DELETE FROM fields WHERE scope = ?1 AND zone = ?2 AND name = ?3");
  f.bind(1, static_cast<std::int64_t>(scope)).bind(2, id.zoneName).bind(3, id.recordName).run();
}

void SqliteCloudStore::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is copied and freed before storeFailure throws, since nothing after the throw
    // would run.
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    storeFailure(message);
  }
}

}  // namespace tessary
