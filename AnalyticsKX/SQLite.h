#pragma once
// A thin statement runner over the system SQLite library. Every statement is
// prepared from fixed text and every value is bound, never spliced into SQL.
// Each statement text is prepared once per connection and kept for reuse
// (reset, bindings cleared) until the connection closes.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;

namespace AnalyticsKX {

enum class QueueErrorKind { storage, corrupt, invalid };

// The one error type of the journal.
class QueueError : public std::runtime_error {
public:
    QueueError(QueueErrorKind kind, const std::string& detail);
    QueueErrorKind kind() const { return kind_; }

private:
    QueueErrorKind kind_;
};

std::string_view toString(QueueErrorKind kind);

class SQLite {
public:
    struct Text {
        std::string value;
    };
    struct Number {
        double value;
    };
    struct Blob {
        std::string bytes;
    };
    using Value = std::variant<Text, Number, Blob>;
    // One optional byte string per column: absent for NULL and for zero length.
    using Row = std::vector<std::optional<std::string>>;

    // Opens read-write (creating the file), in no-mutex mode, applies the
    // connection settings and the schema, and runs the integrity check.
    // Throws QueueError: storage for the open, a setting or the schema; corrupt
    // when the check does not answer "ok".
    explicit SQLite(std::string path);
    ~SQLite();
    SQLite(const SQLite&) = delete;
    SQLite& operator=(const SQLite&) = delete;

    std::vector<Row> execute(std::string_view sql, const std::vector<Value>& parameters = {});
    // The first column of the first row as UTF-8 text, or nothing.
    std::optional<std::string> query(std::string_view sql, const std::vector<Value>& parameters = {});

    const std::string& path() const { return path_; }

    // Called for every row that a statement of this connection inserts,
    // updates or deletes in a table of the main database (triggers' changes
    // included; a delete of a whole table goes row by row so that none is
    // missed), with the table's name.
    void onRowChange(std::function<void(std::string_view table)> observer);
    // Called whenever a transaction of this connection is rolled back.
    void onRollback(std::function<void()> observer);
    // Rows changed by the last finished statement.
    long long changes() const;
    // Pages this connection has written to the file since it opened.
    long long pagesWritten() const;

    // Runs `body` inside BEGIN IMMEDIATE ... COMMIT; on any failure runs
    // ROLLBACK (its own failure ignored) and rethrows the first error.
    template <class Body>
    void transaction(Body&& body) {
        execute("BEGIN IMMEDIATE");
        try {
            body();
            execute("COMMIT");
        } catch (...) {
            rollback();
            throw;
        }
    }
    void rollback() noexcept;

private:
    struct Prepared;
    Prepared& prepared(std::string_view sql);

    sqlite3* handle_ = nullptr;
    std::string path_;
    std::function<void(std::string_view)> rowChange_;
    std::function<void()> rollback_;
    // Looked up by the statement text as it is passed, with no copy per call.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::unique_ptr<Prepared>, TextHash, std::equal_to<>> statements_;
};

// A count or sum read back: an optional sign and digits; anything else is 0.
long long parseCount(const std::optional<std::string>& text);
bool isValidUtf8(std::string_view bytes);

}  // namespace AnalyticsKX
