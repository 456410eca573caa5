// HTTP Digest authentication (RFC 2617, qop "auth") of requests against
// passwords files of 'user:realm:HA1' lines. This file decides and makes
// the challenge; the router returns it and the service step sends it. The
// passwords-file tool lives in passwords_file.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tornel/core/connection.h"
#include "tornel/core/refusal.h"

namespace tornel {

// One tornel_protect registration. The list (the server's protect_list)
// only grows and lives as long as its server; its head is the newest entry.
struct ProtectEntry {
  ProtectEntry* next;  // next (older) entry
  char* prefix;        // URI prefix (owned)
  char* file;          // passwords file name (owned)
};
// Adds one to the server: 0, or -1 for a null text or when memory runs out.
int add_protect(Server& s, const char* prefix, const char* htpasswd_file);

// The parameters of one Authorization header, each NUL-terminated and cut to
// its capacity - 1 characters. Lives for one check only. The client chooses
// its cnonce freely, and curl's is 44 characters long: a cut one would never
// match, so that field has room to spare.
struct DigestParams {
  char username[64];
  char uri[kUriSize];
  char cnonce[257];
  char nonce[33];
  char response[33];
  char qop[16];
  char nc[33];
};

// How long a nonce of our challenge stays good, in seconds. An older one
// with an otherwise correct answer gets a new challenge marked stale, which
// clients answer again without asking the user.
inline constexpr int64_t kNonceLifetime = 300;

// 1 when the request may go on, 0 when it must be challenged, -1 when it is
// forbidden whatever the credentials (the folder of path may not be looked
// into, so its passwords file cannot be read either). path is the
// request's translated path; c->req.uri is the decoded URI, c->req.saved_uri the URI
// as received. Sets c->req.user to the name the client gave whenever a passwords
// file applies and the header is a Digest one. With folder_files false the
// path's folder holds no passwords file that counts (the document root is
// not published): only the protect entries and the global file apply, and
// nothing is looked up on disk for a request that neither names.
int check_authorization(Connection* c, const char* path, bool folder_files);

// The 401 challenge for c, as a refusal. Marked stale=true when the check
// of c just before refused it only because its nonce was too old.
Refusal ask_for_credentials(Connection* c);

// The passwords file for path when no protect entry applies: global_htpasswd
// when set, else ".htpasswd" in the directory that holds path. An open
// stream, or null with errno telling why.
FILE* open_auth_file(const Connection* c, const char* path);

// Fills *dp from c->req.auth_header. 1 for a header that begins "Digest "
// (any case), 0 otherwise (dp is then untouched).
int parse_authorization(Connection* c, DigestParams* dp);

// *cursor points at a keyword of keyword_len bytes; takes the value after it
// (quoted up to the next '"', or bare up to a blank, tab or comma, at most
// size - 1 bytes) into field and leaves *cursor on the byte after the value:
// the closing quote, the delimiter, or the first byte not taken when the value
// was cut. The caller's scan steps over that byte. An empty value leaves
// field as it was and *cursor just after the keyword.
// Its debug line goes to the error log of log_to, when not null.
void fetchfield(const Server* log_to, const char** cursor, char* field, int size, int keyword_len);

// 1 when dp->response is the RFC 2617 qop "auth" answer for the stored HA1
// ha1 and c->req.method_name; 0 otherwise (lower-case hex only).
int checkpass(const Connection* c, const char* ha1, const DigestParams* dp);

// 1 when nonce is a decimal time no later than now and at most
// kNonceLifetime seconds before it, i.e. one this server could have issued
// lately; 0 otherwise.
int nonce_is_fresh(const char* nonce, int64_t now);

// Writes uri with every run of '/' made one and its dot segments resolved
// as the request path is (remove_double_dots), cut to size - 1 characters:
// the form the file system resolves the same way, so that prefixes compare
// against it.
void normalize_uri_path(const char* uri, char* out, size_t size);

}  // namespace tornel
