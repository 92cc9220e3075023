/*
 * Turns recorder calls into JSON-lines files through one writer thread that owns the files. The
 * public methods build a small record and push it onto the queue in Shared, which the Journal and
 * its writer thread hold together. Writer::loop takes records one at a time, its own pending ones
 * first, and handle() completes, filters and writes each, then checks for an incident and for
 * pruning. start() must come first: until it publishes the queue pointer, recorders find null and
 * return. Closing the queue ends the writer, whether the destructor does it or a failed set-up.
 */
#include "desktop/diagnostics/runtime/Journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "Brisko/Brand.h"
#include "desktop/diagnostics/LogDirectory.h"
#include "desktop/diagnostics/LogFiles.h"
#include "desktop/diagnostics/PathTrust.h"
#include "desktop/diagnostics/SafeRecord.h"
#include "desktop/diagnostics/Uuid.h"
#include "desktop/diagnostics/runtime/Pruning.h"
#include "platform/UniqueFd.h"

namespace pindle::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t max_file_bytes = 1'048'576;
// One millisecond short of 24 hours, because the check in handle() accepts an age equal to it: a
// record exactly 86,400,000 ms after the file's start goes to a new file.
constexpr std::int64_t max_file_age_ms = 86'399'999;
// The number of recent lines held in memory, and so the most an incident file can contain.
constexpr std::size_t ring_lines = 256;
constexpr std::size_t run_files_allowed = 64;
constexpr std::size_t incident_files_allowed = 5;
// Pruning runs after this many written lines or after prune_interval, whichever comes first, and
// also after a rotation.
constexpr std::uint32_t prune_after_lines = 100;
constexpr auto prune_interval = std::chrono::seconds(600);
constexpr auto incident_interval = std::chrono::seconds(60);
// Wall and monotonic time may drift apart by this much between two records, in either direction,
// before a clockChanged record is made.
constexpr std::int64_t clock_jump_ms = 5000;
constexpr std::size_t previous_run_limit = 1'048'576;
constexpr std::size_t previous_run_tail = 8192;

// Derives from std::runtime_error so that the catch in Writer::run() receives it: a failure while
// making any id, even in the middle of a run, closes the queue and ends the writer.
struct EntropyFailed : std::runtime_error {
    EntropyFailed() : std::runtime_error("the entropy source failed") {}
};

// A random (version 4, variant 1) UUID in lower case; throws EntropyFailed.
std::string make_id() {
    unsigned char bytes[16];
    if (::getentropy(bytes, sizeof bytes) != 0) throw EntropyFailed();
    // The high four bits become the version and the low four stay random: 0xAB becomes 0x0B, then
    // 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // The top two bits become binary 10 and the other six stay random: 0xFF becomes 0x3F, then
    // 0xBF.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which gives the usual groups of 8, 4, 4, 4 and
        // 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0x0F]);
    }
    return out;
}

void sync_file(int fd) {
    // Only an interrupted call is repeated; any other error ends the loop and is not reported to
    // the caller.
    while (::fsync(fd) != 0 && errno == EINTR) {}
}

// Created exclusively, never through a link, 0600.
platform::UniqueFd create_file(const fs::path& path) {
    return platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Continues after short writes until nothing is left. On false, part of the data may already be in
// the file, which is why write_line() cuts the file back.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A clock before 1970 counts as 0, since timestamps and file names hold unsigned milliseconds.
std::uint64_t clamp_ms(std::int64_t ms) { return ms < 0 ? 0 : static_cast<std::uint64_t>(ms); }

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    // Subtraction can only overflow upwards when b is negative and downwards when b is positive,
    // so the sign of b alone picks the limit.
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

std::string trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Without an indent the value stays on one line, as the file format needs. Invalid UTF-8 is
// replaced instead of throwing; an exception here would reach Writer::run() and end the journal
// for the run.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A missing member and a JSON null both read as null, while strings keep their quotes, so the text
// "null" stays distinct in an incident key.
std::string member_text(const json& record, const char* key) {
    auto it = record.find(key);
    return it == record.end() ? std::string("null") : dump(*it);
}

// A missing member or one that is not a string never matches, so callers need no check of their
// own.
bool member_is(const json& record, const char* key, std::string_view value) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

// Held through a shared_ptr by the Journal and by the writer, so it outlives whichever of them
// ends first. The settings are filled in before the thread exists and only read afterwards, so
// they need no lock.
struct Journal::Shared {
    JournalSettings settings;
    // Guards start: start() writes the time first and then sets this with release order, so a
    // thread that sees true also sees the finished time.
    std::atomic<bool> start_set{false};
    Clock::time_point start{};
    // Null until start() has made the queue, then a plain pointer to it. Recorders go through this
    // and not through the unique_ptr, which start() may be assigning at the same moment.
    std::atomic<JournalQueue*> sender{nullptr};
    std::unique_ptr<JournalQueue> queue;
    // Zero means the window has never reported; otherwise the value is the milliseconds since
    // start plus one, so a report at 0 ms is still distinct.
    std::array<std::atomic<std::uint64_t>, 3> ui{};  // main, settings, welcome
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> flush_request{0};
    // The last flush the writer finished; flush() sleeps on it until then.
    std::mutex flush_lock;
    std::condition_variable flush_done;
    // The highest token handled so far, guarded by flush_lock.
    std::uint64_t flushed = 0;

    std::uint64_t since_start_ms(Clock::time_point now) const {
        // Gives 0 before the start time is known, or when the clock reads earlier than it.
        if (!start_set.load(std::memory_order_acquire) || now < start) return 0;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    }
};

class Journal::Writer {
public:
    Writer(std::shared_ptr<Shared> shared, fs::path log_folder, std::promise<void> ready)
        : shared_(std::move(shared)),
          log_folder_(std::move(log_folder)),
          run_folder_(log_folder_ / "runtime"),
          incident_folder_(run_folder_ / "incidents"),
          ready_(std::move(ready)) {}

    void run() {
        try {
            if (!set_up()) {
                shared_->queue->close();
                return;
            }
            loop();
        } catch (const std::exception&) {
            // An id could not be made (or memory ran out): the journal stops
            // for this run, and recording goes on being refused.
            shared_->queue->close();
        }
    }

private:
    const JournalSettings& settings() const { return shared_->settings; }
    std::int64_t wall() const { return settings().wall_ms(); }
    Clock::time_point mono() const { return settings().monotonic(); }

    bool set_up() {
        struct stat st {};
        // Links are looked for before create_directories, which would accept a link to a folder as
        // an existing folder. A path that does not exist yet passes.
        for (const fs::path& own : {log_folder_, run_folder_}) {
            if (::lstat(own.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
        }
        std::error_code error;
        fs::create_directories(run_folder_, error);
        if (error) return false;
        if (trust_folder(run_folder_, log_folder_) != PathTrust::trusted) return false;
        if (::stat(log_folder_.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
        ::chmod(log_folder_.c_str(), 0700);
        ::chmod(run_folder_.c_str(), 0700);
        // Its incidents' folder from the start: an export then reads a run
        // without incidents as that, not as a folder it could not read. One
        // an older version made with the default mode is closed as well.
        if (::mkdir(incident_folder_.c_str(), 0700) != 0 && ::lstat(incident_folder_.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            ::chmod(incident_folder_.c_str(), 0700);

        run_id_ = make_id();
        run_start_ms_ = clamp_ms(wall());
        // Queued in the writer's own list, which loop() empties before it touches the shared
        // queue. This record is therefore number 1 even if recorders were faster, and it is the
        // one start() waits for.
        pending_.push_back(json{{"schemaVersion", 2},
                                {"timestampMs", run_start_ms_},
                                {"event", "processStarted"},
                                {"stage", "earlyEntry"}});
        // Must run before this run's file is created, or the newest run file found could be our
        // own.
        if (auto previous = previous_run()) pending_.push_back(std::move(*previous));

        auto name = "run-" + std::to_string(run_start_ms_) + "-" + run_id_ + ".jsonl";
        fd_ = create_file(run_folder_ / name);
        if (!fd_) {
            pending_.clear();
            return false;
        }
        file_name_ = name;
        file_start_ms_ = run_start_ms_;
        file_bytes_ = 0;
        prune(run_folder_, run_files_allowed, file_name_, wall());
        prune(incident_folder_, incident_files_allowed, std::nullopt, wall());
        last_prune_ = mono();
        return true;
    }

    // The record of an earlier run that did not end with processStopped.
    std::optional<json> previous_run() {
        DIR* dir = ::opendir(run_folder_.c_str());
        if (dir == nullptr) return std::nullopt;
        // Comparing names as text puts the latest start last as long as the millisecond numbers
        // have the same number of digits, so no file has to be opened to find the newest.
        std::optional<std::string> newest;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (!name.starts_with("run-") || !logs::recognized_name(name)) continue;
            if (!newest || name > *newest) newest = std::string(name);
        }
        ::closedir(dir);
        if (!newest) return std::nullopt;
        auto opened = logs::open(run_folder_ / *newest, previous_run_limit);
        if (!opened.file || opened.file->size() == 0) return std::nullopt;
        auto tail = opened.file->read_tail(previous_run_tail);
        if (!tail) return std::nullopt;
        // Keeps the last line that is not blank. The tail may begin in the middle of a line, but
        // that matters only if no other line follows it.
        std::string last;
        std::string_view text = *tail;
        while (!text.empty()) {
            auto end = text.find('\n');
            std::string_view piece = text.substr(0, end);
            if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
            if (!trim(piece).empty()) last = std::string(piece);
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
        // An empty or unreadable last line is no evidence about the earlier run, so it gives no
        // record.
        json line = json::parse(last, nullptr, false);
        if (line.is_discarded() || !line.is_object()) return std::nullopt;
        if (member_is(line, "event", "processStopped")) return std::nullopt;
        auto run_id = line.find("runID");
        if (run_id == line.end() || !run_id->is_string()) return std::nullopt;
        auto session = parse_uuid(run_id->get_ref<const std::string&>());
        if (!session) return std::nullopt;
        return json{{"schemaVersion", 2},
                    {"timestampMs", run_start_ms_},
                    {"event", "previousRunIncomplete"},
                    {"stage", "priorRunWithoutCleanMarker"},
                    {"session", *session}};
    }

    void loop() {
        while (true) {
            JournalItem item;
            if (!pending_.empty()) {
                item.record = std::move(pending_.front());
                pending_.pop_front();
            } else {
                switch (shared_->queue->take(item, settings().idle_wait)) {
                    case JournalQueue::Taken::item:
                        break;
                    case JournalQueue::Taken::timedOut:
                        // An idle period yields a heartbeat that goes through handle() like any
                        // other record, so age rotation, timed pruning and the clock check also
                        // happen while nothing is recorded.
                        item.record =
                            json{{"schemaVersion", 2}, {"timestampMs", clamp_ms(wall())}, {"event", "heartbeat"}};
                        break;
                    case JournalQueue::Taken::closed:
                        return;
                }
            }
            // A flush item carries no record to write. It is reached only when pending_ is empty,
            // so records the writer made itself are in the file before the sync.
            if (item.flush_token) {
                sync_file(fd_.get());
                {
                    std::lock_guard guard(shared_->flush_lock);
                    // Takes the maximum because two threads can push their tokens in the opposite
                    // order to the one they drew them in; the value must never go back.
                    shared_->flushed = std::max(shared_->flushed, *item.flush_token);
                }
                shared_->flush_done.notify_all();
                continue;
            }
            handle(std::move(item.record));
        }
    }

    void handle(json record) {
        if (!record.is_object()) return;
        // Counted before the filter and the write, so a record that is refused or cannot be
        // written leaves a gap in the sequence numbers.
        ++sequence_;
        std::int64_t now = wall();
        std::uint64_t now_ms = clamp_ms(now);
        auto elapsed = static_cast<std::int64_t>(shared_->since_start_ms(mono()));
        if (sequence_ > 1) {
            // Compares how far each clock moved since the previous record. If wall time went from
            // 100,000 to 167,000 while elapsed time went from 2,000 to 62,000, d is 67,000 -
            // 60,000 = 7,000, and a clockChanged record with that value follows this one.
            std::int64_t d =
                saturating_sub(saturating_sub(now, previous_wall_), saturating_sub(elapsed, previous_elapsed_));
            if (d > clock_jump_ms || d < -clock_jump_ms) {
                pending_.push_back(
                    json{{"schemaVersion", 2}, {"timestampMs", now_ms}, {"event", "clockChanged"}, {"value", d}});
            }
        }
        previous_wall_ = now;
        previous_elapsed_ = elapsed;

        // These members are set here, over any the record already had, and describe the moment of
        // writing; timestampMs was set when the record was made.
        record["component"] = "shell";
        record["runID"] = run_id_;
        record["processID"] = static_cast<std::uint64_t>(::getpid());
        record["version"] = settings().version;
        record["sequence"] = sequence_;
        record["elapsedMs"] = elapsed;
        static constexpr const char* ages[] = {"mainResponseAgeMs", "settingsResponseAgeMs", "welcomeResponseAgeMs"};
        for (std::size_t i = 0; i < 3; ++i) {
            std::uint64_t stamp = shared_->ui[i].load(std::memory_order_acquire);
            if (stamp == 0) {
                record.erase(ages[i]);
                continue;
            }
            // Undoes the plus one of the stamp. A report at 1,500 ms is stored as 1,501, and at
            // 4,000 ms elapsed the age is 2,500. A report newer than this record's elapsed time
            // gives 0 and not a wrapped number.
            std::uint64_t reported = stamp - 1;
            auto now_elapsed = static_cast<std::uint64_t>(elapsed);
            record[ages[i]] = now_elapsed > reported ? now_elapsed - reported : 0;
        }
        // Read and cleared in one step, so drops counted meanwhile by other threads go to a later
        // record. Each early exit or failed write below has to give this number back.
        std::uint64_t taken = shared_->dropped.exchange(0, std::memory_order_acq_rel);
        record["droppedRecords"] = taken;
        if (member_is(record, "event", "processStarted") || member_is(record, "event", "heartbeat")) {
            struct rusage usage {};
            if (::getrusage(RUSAGE_SELF, &usage) == 0) {
                record["peakRssBytes"] = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
                // Whole seconds and microseconds are summed separately: 1.7 s user and 0.6 s
                // system give 1 * 1000 + 1,300,000 / 1000 = 2,300 ms.
                record["cpuTimeMs"] =
                    static_cast<std::uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                    static_cast<std::uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
            }
        }

        auto filtered = logs::safe_record(record);
        if (!filtered) {
            // The drops this record took are not lost with it.
            give_back(taken);
            return;
        }
        std::string line = dump(*filtered) + "\n";

        // The start is compared first because the subtraction is unsigned: a clock set back before
        // the file's start would wrap, and here it simply leads to a new file.
        bool within = file_bytes_ + line.size() <= max_file_bytes && file_start_ms_ <= now_ms &&
                      now_ms - file_start_ms_ <= static_cast<std::uint64_t>(max_file_age_ms);
        rotated_ = false;
        if (!within && !rotate(now_ms)) {
            // Counts this record as dropped too, on top of the drops it was carrying.
            give_back(taken + 1);
            return;
        }
        if (write_line(line)) {
            file_bytes_ += line.size();
            if (lines_since_prune_ < std::numeric_limits<std::uint32_t>::max()) ++lines_since_prune_;
            // The first line is synced before start() is released, so a caller that saw the signal
            // knows the run has left a trace on disk.
            if (sequence_ == 1) {
                sync_file(fd_.get());
                if (!ready_given_) {
                    ready_.set_value();
                    ready_given_ = true;
                }
            }
        } else {
            give_back(taken + 1);
        }
        // Added even when the write failed, so an incident file can still hold a line that the run
        // file lacks. It must come before incident_check(), which copies the ring and should
        // include the line that caused it.
        ring_.push_back(line);
        if (ring_.size() > ring_lines) ring_.pop_front();
        incident_check(*filtered);
        if (member_is(*filtered, "event", "processStopped")) sync_file(fd_.get());

        auto now_mono = mono();
        if (lines_since_prune_ >= prune_after_lines || rotated_ || now_mono - last_prune_ >= prune_interval) {
            prune(run_folder_, run_files_allowed, file_name_, wall());
            lines_since_prune_ = 0;
            last_prune_ = now_mono;
        }
    }

    void give_back(std::uint64_t count) {
        if (count != 0) shared_->dropped.fetch_add(count, std::memory_order_acq_rel);
    }

    bool rotate(std::uint64_t now_ms) {
        // The run id ties the files of one run together; the extra id keeps names apart when two
        // rotations fall in the same millisecond, as create_file() refuses an existing name.
        auto name = "run-" + std::to_string(now_ms) + "-" + run_id_ + "-" + make_id() + ".jsonl";
        auto fd = create_file(run_folder_ / name);
        if (!fd) return false;
        // Replaced only once the new file is open, so after a failed rotation the old file and its
        // counters remain in use and the next record tries again.
        fd_ = std::move(fd);
        file_name_ = name;
        file_start_ms_ = now_ms;
        file_bytes_ = 0;
        rotated_ = true;
        return true;
    }

    // A line that did not fit whole is cut off again, so the file never
    // ends in half a record.
    bool write_line(std::string_view line) {
        if (write_all(fd_.get(), line)) return true;
        // file_bytes_ counts only complete lines, so it is the length to return to. The seek is
        // needed because truncating does not move the write position, and the next line would
        // otherwise leave a gap of zero bytes.
        if (::ftruncate(fd_.get(), static_cast<off_t>(file_bytes_)) == 0) ::lseek(fd_.get(), 0, SEEK_END);
        return false;
    }

    void incident_check(const json& record) {
        bool state = member_is(record, "event", "stateChanged");
        // A state without an error ends the current problem, so the same failure may make a new
        // incident when it returns.
        if (state && member_is(record, "code", "none")) last_key_.reset();
        bool starts = (member_is(record, "event", "ipcFinished") && member_is(record, "outcome", "failed")) ||
                      (state && !member_is(record, "code", "none")) ||
                      member_is(record, "event", "previousRunIncomplete") || member_is(record, "event", "panic") ||
                      (member_is(record, "event", "uiEvent") &&
                       (member_is(record, "stage", "uiContentTerminated") ||
                        member_is(record, "stage", "unhandledRejection") || member_is(record, "stage", "jsError")));
        if (!starts) return;
        std::string key = member_text(record, "event") + ":" + member_text(record, "stage") + ":" +
                          member_text(record, "action") + ":" + member_text(record, "code") + ":" +
                          member_text(record, "session");
        // A problem that keeps reporting the same key makes one incident, not one per record.
        if (last_key_ && *last_key_ == key) return;
        auto now = mono();
        // Returns without storing the key, so a different problem that falls within the minute can
        // still get its file if it is reported again later.
        if (last_incident_ && now - *last_incident_ < incident_interval) return;
        ::mkdir(incident_folder_.c_str(), 0700);
        if (!safe_directory(incident_folder_)) return;
        auto name = "incident-" + std::to_string(clamp_ms(wall())) + "-" + make_id() + ".jsonl";
        if (auto fd = create_file(incident_folder_ / name)) {
            for (const auto& line : ring_) write_all(fd.get(), line);
        }
        prune(incident_folder_, incident_files_allowed, std::nullopt, wall());
        last_key_ = std::move(key);
        last_incident_ = now;
    }

    std::shared_ptr<Shared> shared_;
    fs::path log_folder_;
    fs::path run_folder_;
    fs::path incident_folder_;
    std::promise<void> ready_;
    bool ready_given_ = false;

    std::string run_id_;
    std::uint64_t run_start_ms_ = 0;
    platform::UniqueFd fd_;
    std::string file_name_;
    std::uint64_t file_start_ms_ = 0;
    std::uint64_t file_bytes_ = 0;
    std::uint64_t sequence_ = 0;
    std::int64_t previous_wall_ = 0;
    std::int64_t previous_elapsed_ = 0;
    std::uint32_t lines_since_prune_ = 0;
    Clock::time_point last_prune_{};
    bool rotated_ = false;
    std::deque<json> pending_;
    std::deque<std::string> ring_;
    std::optional<std::string> last_key_;
    std::optional<Clock::time_point> last_incident_;
};

JournalSettings JournalSettings::defaults() {
    JournalSettings settings;
    settings.log_folder = [] { return log_directory(); };
    settings.version = std::string(Brisko::Brand::version);
    settings.wall_ms = [] {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    settings.monotonic = [] { return Clock::now(); };
    return settings;
}

Journal::Journal(JournalSettings settings) : shared_(std::make_shared<Shared>()) {
    auto defaults = JournalSettings::defaults();
    // Only missing functions are replaced, so a test can supply one fake clock and leave the rest;
    // an empty version stays empty.
    if (!settings.log_folder) settings.log_folder = defaults.log_folder;
    if (!settings.wall_ms) settings.wall_ms = defaults.wall_ms;
    if (!settings.monotonic) settings.monotonic = defaults.monotonic;
    shared_->settings = std::move(settings);
}

Journal::~Journal() {
    // Closing comes before the join, because the writer leaves its loop only when the queue
    // reports closed.
    if (shared_->queue) shared_->queue->close();
    if (writer_.joinable()) writer_.join();
}

void Journal::start() {
    std::call_once(started_, [this] {
        auto folder = shared_->settings.log_folder();
        // Without a folder the queue pointer stays null and recorders return at once. The once
        // flag is used up all the same, so a later start() does not try again.
        if (!folder) return;
        if (!shared_->start_set.load(std::memory_order_acquire)) {
            shared_->start = shared_->settings.monotonic();
            shared_->start_set.store(true, std::memory_order_release);
        }
        shared_->queue = std::make_unique<JournalQueue>();
        // Published before the thread runs, so records made during set-up can already queue behind
        // the writer's own first ones.
        shared_->sender.store(shared_->queue.get(), std::memory_order_release);
        std::promise<void> ready;
        auto signal = ready.get_future();
        try {
            writer_ = std::thread([shared = shared_, folder = *folder, ready = std::move(ready)]() mutable {
                Writer writer(shared, folder, std::move(ready));
                writer.run();
            });
        } catch (const std::system_error&) {
            // No thread: the journal stays off, and records are refused.
            shared_->queue->close();
            return;
        }
        // Also returns early when the writer gives up: its promise is then destroyed unfulfilled,
        // which makes the future ready.
        signal.wait_for(shared_->settings.start_wait);
    });
}

void Journal::flush() {
    // Drawn before the push, so any higher token was queued after everything this caller had
    // recorded. Seeing a higher token finished is therefore enough for the wait below.
    std::uint64_t token = shared_->flush_request.fetch_add(1, std::memory_order_acq_rel) + 1;
    auto* sender = shared_->sender.load(std::memory_order_acquire);
    if (sender == nullptr) return;
    if (!sender->try_push(JournalItem{json::object(), token})) return;
    std::unique_lock guard(shared_->flush_lock);
    shared_->flush_done.wait_for(guard, shared_->settings.flush_wait, [&] { return shared_->flushed >= token; });
}

json Journal::head(std::string_view event) const {
    json record = json::object();
    record["schemaVersion"] = 2;
    record["timestampMs"] = clamp_ms(shared_->settings.wall_ms());
    record["event"] = event;
    return record;
}

bool Journal::insert(json&& record) {
    auto* sender = shared_->sender.load(std::memory_order_acquire);
    return sender != nullptr && sender->try_push(JournalItem{std::move(record), std::nullopt});
}

void Journal::emit(std::string_view event, std::string_view stage) {
    // A journal that is off is not a full queue, so nothing is counted as dropped.
    if (shared_->sender.load(std::memory_order_acquire) == nullptr) return;
    json record = head(event);
    record["stage"] = stage;
    record["value"] = nullptr;
    if (!insert(std::move(record))) shared_->dropped.fetch_add(1, std::memory_order_acq_rel);
}

void Journal::ui_surface(std::string_view event, std::string_view label) {
    // Any label other than the two named ones counts as the main window.
    std::size_t slot = label == "welcome" ? 2 : label == "settings" ? 1 : 0;
    if (event == "uiReady" || event == "heartbeat") {
        std::uint64_t stamp = 1;
        if (shared_->start_set.load(std::memory_order_acquire)) {
            stamp = 1 + shared_->since_start_ms(shared_->settings.monotonic());
        }
        shared_->ui[slot].store(stamp, std::memory_order_release);
    }
    if (event == "heartbeat") return;
    emit("uiEvent", event);
}

void Journal::ui_location(std::optional<std::string> asset, std::optional<std::uint32_t> line,
                          std::optional<std::uint32_t> column) {
    if (shared_->sender.load(std::memory_order_acquire) == nullptr) return;
    json record = head("uiEvent");
    record["stage"] = "jsError";
    record["asset"] = asset ? json(*asset) : json(nullptr);
    record["line"] = line ? json(*line) : json(nullptr);
    record["column"] = column ? json(*column) : json(nullptr);
    insert(std::move(record));
}

void Journal::ipc(std::string_view operation, std::chrono::nanoseconds took, bool failed) {
    // A status request is written only if it failed or took a second or longer; other operations
    // are written whatever their duration.
    if (operation == "status" && !failed && took < std::chrono::seconds(1)) return;
    if (shared_->sender.load(std::memory_order_acquire) == nullptr) return;
    json record = head("ipcFinished");
    // An operation outside the vocabulary is recorded under a fixed word, so the caller's text
    // does not reach the file.
    record["action"] = logs::in_vocabulary(operation) ? operation : std::string_view("unknown");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    record["durationMs"] = ms < 0 ? 0 : ms;
    record["outcome"] = failed ? "failed" : "successful";
    insert(std::move(record));
}

void Journal::observe_state(const json& snapshot) {
    json summary = json::object();
    const json* phase = nullptr;
    const json* error = nullptr;
    const json* desired = nullptr;
    if (snapshot.is_object()) {
        if (auto it = snapshot.find("phase"); it != snapshot.end()) phase = &*it;
        if (auto it = snapshot.find("error"); it != snapshot.end()) error = &*it;
        if (auto it = snapshot.find("desiredConnected"); it != snapshot.end()) desired = &*it;
    }
    summary["phase"] =
        phase != nullptr && phase->is_string() && logs::in_vocabulary(phase->get_ref<const std::string&>())
            ? *phase
            : json("unknown");
    // A missing error or one that is not text means no error, and "none" is what clears the
    // incident key in incident_check(). Text outside the vocabulary is still an error and becomes
    // "unknown".
    if (error == nullptr || !error->is_string()) {
        summary["code"] = "none";
    } else {
        summary["code"] = logs::in_vocabulary(error->get_ref<const std::string&>()) ? *error : json("unknown");
    }
    summary["desiredConnected"] = desired != nullptr && desired->is_boolean() ? *desired : json(nullptr);

    // Does not wait for another thread that is comparing a snapshot, as recorders must not block;
    // this snapshot is then skipped.
    std::unique_lock lock(last_state_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (last_state_ && *last_state_ == summary) return;
    // Stored before the timestamp is added, since a summary with a time in it would differ on
    // every call.
    last_state_ = summary;
    summary["schemaVersion"] = 2;
    summary["timestampMs"] = clamp_ms(shared_->settings.wall_ms());
    summary["event"] = "stateChanged";
    insert(std::move(summary));
}

void Journal::pause() {
    if (auto* sender = shared_->sender.load(std::memory_order_acquire)) sender->pause();
}

void Journal::release() {
    if (auto* sender = shared_->sender.load(std::memory_order_acquire)) sender->release();
}

}  // namespace pindle::runtime
