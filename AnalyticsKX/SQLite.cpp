/*
 * Wraps one SQLite connection for the journal. Opening it installs the hooks, applies the settings
 * and checks the file, and a failure there closes the handle again. Statements then pass through
 * execute, which takes a kept prepared statement, binds the values, steps to the end and copies
 * the rows out as optional byte strings; query narrows that to one text value. Failures surface as
 * QueueError. The connection is opened without SQLite's own mutex, so callers must not use it from
 * two threads at once.
 */
#include "AnalyticsKX/SQLite.h"

#include <charconv>

#include <sqlite3.h>

namespace AnalyticsKX {

QueueError::QueueError(QueueErrorKind kind, const std::string& detail)
    : std::runtime_error(std::string(toString(kind)) + ": " + detail), kind_(kind) {}

std::string_view toString(QueueErrorKind kind) {
    switch (kind) {
        case QueueErrorKind::storage:
            return "storage";
        case QueueErrorKind::corrupt:
            return "corrupt";
        case QueueErrorKind::invalid:
            return "invalid";
    }
    // Reached only by a value outside the enumeration.
    return "storage";
}

namespace {

// These run in order at every open, so each must be harmless when repeated. auto_vacuum comes
// first because it has to be set before the first table exists. The page limit bounds the file:
// with 4096-byte pages, 2048 pages are 8 MiB, and a write needing more fails.
constexpr const char* kSettings[] = {
    "PRAGMA auto_vacuum=FULL",
    "PRAGMA journal_mode=DELETE",
    "PRAGMA synchronous=FULL",
    "PRAGMA max_page_count=2048",
    "PRAGMA secure_delete=ON",
    "CREATE TABLE IF NOT EXISTS metadata(key TEXT PRIMARY KEY, value BLOB NOT NULL)",
    ("CREATE TABLE IF NOT EXISTS events(id TEXT PRIMARY KEY, captured REAL NOT NULL, priority INTEGER NOT NULL, "
     "payload BLOB NOT NULL, bytes INTEGER NOT NULL)"),
    "CREATE INDEX IF NOT EXISTS event_order ON events(captured,id)",
    // Older journals kept an index for eviction and the events' number and
    // size in a table moved by triggers, each rewritten with every capture;
    // the journal now searches along the capture order and keeps the totals
    // in memory (EventAdmission.cpp), so they go.
    "DROP INDEX IF EXISTS event_eviction",
    "DROP TRIGGER IF EXISTS event_totals_insert",
    "DROP TRIGGER IF EXISTS event_totals_delete",
    "DROP TRIGGER IF EXISTS event_totals_update",
    "DROP TABLE IF EXISTS event_totals",
    "CREATE TABLE IF NOT EXISTS operations(id TEXT PRIMARY KEY, started REAL NOT NULL, payload BLOB NOT NULL)",
};

// Copies SQLite's message before throwing, because unwinding resets the statement and later calls
// on the handle may replace the text.
[[noreturn]] void fail(sqlite3* handle, std::string_view step) {
    std::string detail(step);
    if (handle != nullptr) {
        detail += ": ";
        detail += sqlite3_errmsg(handle);
    }
    throw QueueError(QueueErrorKind::storage, detail);
}

// Non-null so that an empty blob binds as a zero-length blob, never NULL.
const char kEmpty[1] = {0};

}  // namespace

// Owns one compiled statement. Finalizing a null pointer does nothing, so a failed prepare needs
// no special case.
struct SQLite::Prepared {
    sqlite3_stmt* statement = nullptr;
    ~Prepared() { sqlite3_finalize(statement); }
};

namespace {

// Leaves a kept statement ready for its next use on every path out.
struct InUse {
    // Borrowed from the statement cache, so it is reset here but not finalized. Without the reset,
    // a statement that stopped on an error could stay active and hold its lock.
    sqlite3_stmt* statement;
    ~InUse() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

}  // namespace

// Compiles each distinct SQL text once and keeps it until the connection closes. Values belong in
// parameters, since text with values written into it would add an entry for every value.
SQLite::Prepared& SQLite::prepared(std::string_view sql) {
    if (auto found = statements_.find(sql); found != statements_.end()) return *found->second;
    auto made = std::make_unique<Prepared>();
    if (sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &made->statement, nullptr) != SQLITE_OK ||
        made->statement == nullptr) {
        fail(handle_, "prepare");
    }
    return *statements_.emplace(std::string(sql), std::move(made)).first->second;
}

namespace {

// Runs inside sqlite3_step, so the observer must not use this connection. Changes in attached or
// temporary databases are left out.
void rowChanged(void* context, int, const char* database, const char* table, sqlite3_int64) {
    auto& observer = *static_cast<std::function<void(std::string_view)>*>(context);
    if (observer && database != nullptr && table != nullptr && std::string_view(database) == "main") {
        observer(table);
    }
}

void rolledBack(void* context) {
    auto& observer = *static_cast<std::function<void()>*>(context);
    if (observer) observer();
}

// A delete without a condition would otherwise empty the events table at
// once, telling no row-change observer; the library does it row by row when
// the authorizer answers "ignore" for that delete, and still deletes every
// row. Only that table: for the schema table the same answer would turn a
// DROP into nothing.
int authorize(void*, int action, const char* table, const char*, const char* database, const char*) {
    if (action == SQLITE_DELETE && table != nullptr && database != nullptr && std::string_view(table) == "events" &&
        std::string_view(database) == "main") {
        return SQLITE_IGNORE;
    }
    return SQLITE_OK;
}

}  // namespace

void SQLite::onRowChange(std::function<void(std::string_view table)> observer) { rowChange_ = std::move(observer); }

void SQLite::onRollback(std::function<void()> observer) { rollback_ = std::move(observer); }

long long SQLite::changes() const { return handle_ != nullptr ? sqlite3_changes64(handle_) : 0; }

// The counter is read without being reset, so the cost of one operation is the difference between
// two calls.
long long SQLite::pagesWritten() const {
    int current = 0, highest = 0;
    if (handle_ == nullptr) return 0;
    sqlite3_db_status(handle_, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0);
    return current;
}

SQLite::SQLite(std::string path) : path_(std::move(path)) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &handle_, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails; it holds the message and
        // must still be closed.
        std::string detail = handle_ != nullptr ? sqlite3_errmsg(handle_) : "out of memory";
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        throw QueueError(QueueErrorKind::storage, "open " + path_ + ": " + detail);
    }
    try {
        if (sqlite3_busy_timeout(handle_, 1000) != SQLITE_OK) fail(handle_, "busy timeout");
        // The hooks keep the addresses of the two members, so an observer set later takes effect
        // without registering again, and this object must stay where it is.
        sqlite3_update_hook(handle_, rowChanged, &rowChange_);
        sqlite3_rollback_hook(handle_, rolledBack, &rollback_);
        // SQLite consults the authorizer while preparing, so it is installed before the first
        // statement is compiled and kept.
        if (sqlite3_set_authorizer(handle_, authorize, nullptr) != SQLITE_OK) fail(handle_, "authorizer");
        for (const char* statement : kSettings) execute(statement);
        auto check = query("PRAGMA quick_check");
        if (check != "ok") {
            throw QueueError(QueueErrorKind::corrupt,
                             "integrity check of " + path_ + ": " + check.value_or("no answer"));
        }
    } catch (const QueueError& error) {
        // The destructor does not run when a constructor throws, so the same cleanup happens here,
        // statements first.
        statements_.clear();
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        throw;
    }
}

SQLite::~SQLite() {
    statements_.clear();  // finalized before the connection closes
    sqlite3_close_v2(handle_);
}

// Parameters fill the placeholders in order, counting from 1. Numeric columns come back as their
// text form, and NULL and an empty value both come back as an empty optional.
std::vector<SQLite::Row> SQLite::execute(std::string_view sql, const std::vector<Value>& parameters) {
    if (handle_ == nullptr) throw QueueError(QueueErrorKind::storage, "the database is closed");
    InUse statement{prepared(sql).statement};
    int position = 1;
    for (const auto& parameter : parameters) {
        int result = SQLITE_OK;
        if (const auto* text = std::get_if<Text>(&parameter)) {
            result = sqlite3_bind_text(statement.statement, position, text->value.data(),
                                       static_cast<int>(text->value.size()), SQLITE_TRANSIENT);
        } else if (const auto* number = std::get_if<Number>(&parameter)) {
            result = sqlite3_bind_double(statement.statement, position, number->value);
        } else {
            const auto& blob = std::get<Blob>(parameter);
            const char* data = blob.bytes.empty() ? kEmpty : blob.bytes.data();
            result = sqlite3_bind_blob(statement.statement, position, data, static_cast<int>(blob.bytes.size()),
                                       SQLITE_TRANSIENT);
        }
        if (result != SQLITE_OK) fail(handle_, "bind");
        ++position;
    }
    std::vector<Row> rows;
    // Stepping on to SQLITE_DONE matters for writes too: that is when a statement outside a
    // transaction commits.
    while (true) {
        int result = sqlite3_step(statement.statement);
        if (result == SQLITE_DONE) break;
        if (result != SQLITE_ROW) fail(handle_, "step");
        int columns = sqlite3_column_count(statement.statement);
        Row row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int column = 0; column < columns; ++column) {
            if (sqlite3_column_type(statement.statement, column) == SQLITE_NULL) {
                row.emplace_back();
                continue;
            }
            // The bytes are fetched before the length because fetching may convert a number to
            // text, and the length must be that of the converted form.
            const void* bytes = sqlite3_column_blob(statement.statement, column);
            int length = sqlite3_column_bytes(statement.statement, column);
            if (bytes == nullptr || length <= 0) {
                row.emplace_back();
            } else {
                row.emplace_back(std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length)));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// No row, NULL, an empty value and invalid UTF-8 all give nullopt, so a caller cannot tell them
// apart.
std::optional<std::string> SQLite::query(std::string_view sql, const std::vector<Value>& parameters) {
    auto rows = execute(sql, parameters);
    if (rows.empty() || rows.front().empty() || !rows.front().front()) return std::nullopt;
    const std::string& value = *rows.front().front();
    if (!isValidUtf8(value)) return std::nullopt;
    return value;
}

void SQLite::rollback() noexcept {
    try {
        // SQLite may have rolled back by itself, for instance on a full disk; this then fails
        // because no transaction is open.
        execute("ROLLBACK");
    } catch (...) {
        // The first error is the one that matters to the caller.
    }
}

// Anything but a complete number that fits counts as zero: "-12" gives -12, while "12a", "+" and
// an overflowing value give 0.
long long parseCount(const std::optional<std::string>& text) {
    if (!text || text->empty()) return 0;
    std::string_view digits = *text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Only digits may follow the one sign: "--5" is no number.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
    long long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return 0;
    return negative ? -value : value;
}

// Decodes each character to its code point, since correct bit patterns alone do not make valid
// UTF-8.
bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::size_t length;
        char32_t point;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c >> 5) == 0x6) {
            length = 2;
            point = c & 0x1f;
        } else if ((c >> 4) == 0xe) {
            length = 3;
            point = c & 0x0f;
        } else if ((c >> 3) == 0x1e) {
            length = 4;
            point = c & 0x07;
        } else {
            return false;
        }
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if ((next >> 6) != 0x2) return false;
            // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            point = point << 6 | (next & 0x3f);
        }
        // Rejects code points written longer than needed, such as C0 80 for zero, as well as
        // surrogates and values above 0x10FFFF.
        bool overlong =
            (length == 2 && point < 0x80) || (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
        if (overlong || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

}  // namespace AnalyticsKX
