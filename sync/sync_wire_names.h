#pragma once
// The sync endpoint's wire form: its path after the server address and the
// JSON member names of the request and answer bodies. The client
// (sync/sync_wire.h) and the development sync server (devserver/) use
// these same literals; header only, so the server needs no client library.

#include <string_view>

#include "accounts/account_wire.h"

namespace quelo::sync_wire {

inline constexpr std::string_view kSyncPath = "/api/sync";
// Authorization header value: the account server's scheme + session token.
using account_wire::kAuthScheme;
inline constexpr std::string_view kJsonMediaType = "application/json; charset=utf-8";

// Request and answer: the five cursors (in this order), the lists and the
// profile; the answer adds hasMore (and mediaWanted).
inline constexpr const char* kItemsCursor = "itemsCursor";
inline constexpr const char* kEntriesCursor = "entriesCursor";
inline constexpr const char* kMediaCursor = "mediaCursor";
inline constexpr const char* kProfileCursor = "profileCursor";
inline constexpr const char* kLinksCursor = "linksCursor";
inline constexpr const char* kItems = "items";
inline constexpr const char* kEntries = "entries";
inline constexpr const char* kMedia = "media";
inline constexpr const char* kProfile = "profile";
inline constexpr const char* kLinks = "links";
inline constexpr const char* kHasMore = "hasMore";
// Answer only, from servers that ask for files: the names of files that
// items of the request name and the server does not hold (an older server
// leaves the member out).
// In a request: the files the device lacks that items it holds name.
inline constexpr const char* kMediaWanted = "mediaWanted";

// Record members.
inline constexpr const char* kId = "id";
inline constexpr const char* kTitle = "title";
inline constexpr const char* kContent = "content";
inline constexpr const char* kSummary = "summary";
inline constexpr const char* kTags = "tags";
inline constexpr const char* kKeywords = "keywords";
inline constexpr const char* kLabel = "label";
inline constexpr const char* kFollowUp = "followUp";
inline constexpr const char* kExtraText = "extraText";
inline constexpr const char* kMediaPath = "mediaPath";
inline constexpr const char* kContentType = "contentType";
inline constexpr const char* kKind = "kind";
inline constexpr const char* kSource = "source";
inline constexpr const char* kSourceRef = "sourceRef";
inline constexpr const char* kCreatedAt = "createdAt";
inline constexpr const char* kUpdatedAt = "updatedAt";
inline constexpr const char* kIsDeleted = "isDeleted";
inline constexpr const char* kDeletedAt = "deletedAt";
// Written only when an automatic write stamped the item after a person's
// last change of it: that change's time.
inline constexpr const char* kEditedAt = "editedAt";
inline constexpr const char* kFileName = "fileName";
inline constexpr const char* kData = "data";
inline constexpr const char* kReserved1 = "reserved1";
inline constexpr const char* kEmail = "email";
inline constexpr const char* kDetail = "detail";
inline constexpr const char* kReserved2 = "reserved2";
inline constexpr const char* kReserved3 = "reserved3";
inline constexpr const char* kFromItemId = "fromItemId";
inline constexpr const char* kToItemId = "toItemId";
inline constexpr const char* kLinkType = "linkType";
inline constexpr const char* kLabelA = "labelA";
inline constexpr const char* kLabelB = "labelB";

// The cursor members in the order of the sync kinds (items, entries,
// media, profile, links).
inline constexpr const char* kCursors[] = {kItemsCursor, kEntriesCursor, kMediaCursor, kProfileCursor, kLinksCursor};

}  // namespace quelo::sync_wire
