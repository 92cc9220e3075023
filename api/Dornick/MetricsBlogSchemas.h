/*
 * Holds the value types for a node's host measurements and their history, and for editing,
 * checking, previewing and exporting blog posts. A history nests one HostMetrics in each timed
 * point. On the blog side, BlogSaveInput sends a single post with a revision, and BlogSaveResult
 * brings back a whole BlogState along with the id of the saved post. One macro gives BlogInput and
 * BlogPost the same enumerations and is undefined once both have used it.
 */
#pragma once

// Documents of the VPN control service for node host metrics and the blog.

#include "api/Dornick/Coding.h"

namespace Dornick::Components::Schemas {

// One measurement of a node's host; every value is a double, the counts too.
// A request body that still skips unknown keys.
struct HostMetrics {
    // The one value that is not optional; it starts at 0, so check it before dividing by it.
    double intervalSeconds = 0;
    // Empty means that no reading was given, which is not the same as a reading of 0. This holds
    // for the optionals below as well.
    std::optional<double> cpuPercent;
    std::optional<double> cpuMaxCorePercent;
    std::optional<double> softirqPercent;
    std::optional<double> stealPercent;
    std::optional<double> memoryPercent;
    // A double holds whole numbers exactly up to 2^53, so byte counts stay exact up to about 9
    // petabytes.
    std::optional<double> memoryTotalBytes;
    std::optional<double> memoryAvailableBytes;
    std::optional<double> swapPercent;
    std::optional<double> swapTotalBytes;
    std::optional<double> diskPercent;
    std::optional<double> inodePercent;
    std::optional<double> conntrackPercent;
    std::optional<double> conntrackCount;
    // Percent, count and limit are separate members, and nothing here derives one from another or
    // checks that they agree.
    std::optional<double> conntrackLimit;
    std::optional<double> wanRxMbps;
    std::optional<double> wanTxMbps;
    std::optional<double> vpnRxMbps;
    std::optional<double> vpnTxMbps;
    std::optional<double> wanPacketsPerSecond;
    std::optional<double> wanDropsPerSecond;
    std::optional<double> wanErrorsPerSecond;
    std::optional<double> udpErrorsPerSecond;
    std::optional<double> swapInPagesPerSecond;
    std::optional<double> swapOutPagesPerSecond;
    std::optional<double> oomKills;
    std::optional<double> bandwidthLimitMbps;
    std::optional<double> linkSpeedMbps;
    std::optional<double> uptimeSeconds;
    std::optional<double> cpuCount;
    DORNICK_FIELDS(HostMetrics, ignoreUnknownKeys, intervalSeconds, cpuPercent, cpuMaxCorePercent, softirqPercent,
                   stealPercent, memoryPercent, memoryTotalBytes, memoryAvailableBytes, swapPercent, swapTotalBytes,
                   diskPercent, inodePercent, conntrackPercent, conntrackCount, conntrackLimit, wanRxMbps, wanTxMbps,
                   vpnRxMbps, vpnTxMbps, wanPacketsPerSecond, wanDropsPerSecond, wanErrorsPerSecond, udpErrorsPerSecond,
                   swapInPagesPerSecond, swapOutPagesPerSecond, oomKills, bandwidthLimitMbps, linkSpeedMbps,
                   uptimeSeconds, cpuCount)
};

struct HostMetricsPoint {
    std::int64_t timestamp = 0;
    // Nested under its own "values" key, not merged with the timestamp.
    HostMetrics values;
    DORNICK_FIELDS(HostMetricsPoint, ignoreUnknownKeys, timestamp, values)
};

struct HostMetricsHistory {
    std::string nodeName;
    std::int64_t serverTime = 0;
    // A plain integer here, not the enumeration of 1, 6 and 24 that the getAdminMetrics query
    // uses.
    std::int64_t hours = 0;
    std::vector<HostMetricsPoint> samples;
    DORNICK_FIELDS(HostMetricsHistory, ignoreUnknownKeys, nodeName, serverTime, hours, samples)
};

// BlogInput and BlogPost each declare their own, equal enumerations.
#define DORNICK_BLOG_ENUMS                                                  \
    DORNICK_ENUM(localePayload, ru, en)                                     \
    DORNICK_ENUM(categoryPayload, setup, troubleshooting, routing, privacy) \
    DORNICK_ENUM(authorTypePayload, Organization, Person)                   \
    DORNICK_ENUM(statusPayload, draft, review, ready, archived)

// A blog post as an editor submits it.
struct BlogInput {
    // Members set with {} take the first case of their enumeration, so a BlogInput built in code
    // starts as ru, setup, Organization and draft.
    DORNICK_BLOG_ENUMS

    std::string title;
    std::string slug;
    localePayload locale{};
    categoryPayload category{};
    std::string summary;
    std::string body;
    std::string seoTitle;
    std::string description;
    std::string searchIntent;
    std::string author;
    authorTypePayload authorType{};
    std::string authorUrl;
    std::string coverUrl;
    std::string coverAlt;
    std::string translationGroup;
    std::string editorNotes;
    statusPayload status{};
    // Optional here but plain in BlogPost: a stored post's id can be copied in directly, while the
    // other way needs a check for an absent id.
    std::optional<std::string> id;
    DORNICK_FIELDS(BlogInput, refuseUnknownKeys, title, slug, locale, category, summary, body, seoTitle, description,
                   searchIntent, author, authorType, authorUrl, coverUrl, coverAlt, translationGroup, editorNotes,
                   status, id)
};

// A stored blog post; the only document with dates.
struct BlogPost {
    // These are different types from BlogInput's, so turning a stored post into an input needs a
    // cast for each enumeration. The shared macro keeps the case order equal, so static_cast keeps
    // the meaning.
    DORNICK_BLOG_ENUMS

    std::string title;
    std::string slug;
    localePayload locale{};
    categoryPayload category{};
    std::string summary;
    std::string body;
    std::string seoTitle;
    std::string description;
    std::string searchIntent;
    std::string author;
    authorTypePayload authorType{};
    std::string authorUrl;
    std::string coverUrl;
    std::string coverAlt;
    std::string translationGroup;
    std::string editorNotes;
    statusPayload status{};
    std::string id;
    Date createdAt{};
    Date editedAt{};
    DORNICK_FIELDS(BlogPost, ignoreUnknownKeys, title, slug, locale, category, summary, body, seoTitle, description,
                   searchIntent, author, authorType, authorUrl, coverUrl, coverAlt, translationGroup, editorNotes,
                   status, id, createdAt, editedAt)
};

#undef DORNICK_BLOG_ENUMS

struct BlogState {
    // Belongs to the whole list; a single BlogPost has no revision.
    std::int64_t revision = 0;
    std::vector<BlogPost> posts;
    DORNICK_FIELDS(BlogState, ignoreUnknownKeys, revision, posts)
};

struct BlogSaveInput {
    std::int64_t revision = 0;
    BlogInput post;
    DORNICK_FIELDS(BlogSaveInput, refuseUnknownKeys, revision, post)
};

struct BlogSaveResult {
    BlogState state;
    // The id alone; the post itself has to be looked up in state.posts.
    std::string savedPostId;
    DORNICK_FIELDS(BlogSaveResult, ignoreUnknownKeys, state, savedPostId)
};

struct BlogCheck {
    std::string field;
    std::string label;
    bool ok = false;
    DORNICK_FIELDS(BlogCheck, ignoreUnknownKeys, field, label, ok)
};

struct BlogChecks {
    std::vector<BlogCheck> required;
    std::vector<std::string> tips;
    // A member of its own, not computed here from the required checks, and unrelated to the post
    // status named ready.
    bool ready = false;
    DORNICK_FIELDS(BlogChecks, ignoreUnknownKeys, required, tips, ready)
};

struct BlogPreview {
    std::string html;
    BlogChecks checks;
    DORNICK_FIELDS(BlogPreview, ignoreUnknownKeys, html, checks)
};

struct BlogExport {
    std::string filename;
    // Travels inside a JSON string, so it can only be text.
    std::string content;
    DORNICK_FIELDS(BlogExport, ignoreUnknownKeys, filename, content)
};

}  // namespace Dornick::Components::Schemas
