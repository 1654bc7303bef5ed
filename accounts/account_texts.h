/*
 * Supplies the user-visible messages of account handling as compile-time views over string
 * literals. The literals live as long as the program, so a view can be kept without copying, and
 * inline gives all including sources one shared object for each name. Many entries are whole
 * sentences, while others are fragments or patterns with {} that the calling code must complete.
 * Limits and waiting times are spelled out in the wording and tied to no constant here, so a
 * changed rule needs its text changed too. RestoreSession and its helper NoTokenReason choose
 * among the kSignedOut texts at start-up.
 */
#pragma once
// The fixed texts of the accounts layer that users see, kept in one place.
// Log texts stay beside the code that writes them.

#include <string_view>

namespace quelo::texts {

// Input rules and registration.
inline constexpr std::string_view kInvalidEmail = "Enter a valid e-mail address.";
inline constexpr std::string_view kInvalidUserName =
    "A user name has 2 to 32 letters or digits; '-', '.' and '_' are allowed too.";
// The 8 here and the 128 in the next text must agree with the bounds that CheckPassword applies,
// because the numbers are plain text and are not filled in.
inline constexpr std::string_view kPasswordTooShort = "The password needs at least 8 characters.";
inline constexpr std::string_view kPasswordTooLong = "The password can have at most 128 characters.";
inline constexpr std::string_view kCodesUnavailable =
    "Verification codes cannot be sent: no mail service is configured.";
inline constexpr std::string_view kEmailTaken = "This e-mail address is already registered.";
inline constexpr std::string_view kNameTaken = "This user name is already taken.";
inline constexpr std::string_view kRegistered = "Your account has been created.";
inline constexpr std::string_view kLoginMissing = "Enter your user name or e-mail address.";
inline constexpr std::string_view kPasswordMissing = "Enter your password.";
// Fits local mode, where ServerUrl is empty and accounts have registration but no sign-in.
inline constexpr std::string_view kServerRequired = "Signing in needs an account server; none is configured.";

// Remote account calls.
inline constexpr std::string_view kSignedIn = "Signed in.";
inline constexpr std::string_view kSignInFailed = "Sign-in failed.";
inline constexpr std::string_view kRegisterFailed = "Registration failed.";
// Ends in a colon and a space so that the error detail can be appended directly; without the
// trailing space the two would run together.
inline constexpr std::string_view kRemoteErrorPrefix = "The account server could not be reached: ";
inline constexpr std::string_view kUnusableAnswer =
    "The account server sent an answer this program cannot use. Try again later, or check the server address.";
inline constexpr std::string_view kCodeRequestFailed = "The verification code could not be requested.";
inline constexpr std::string_view kCodeCheckFailed = "The code could not be checked.";
inline constexpr std::string_view kNotSignedIn = "Not signed in.";
inline constexpr std::string_view kRequestDone = "Done.";
inline constexpr std::string_view kRequestFailed = "The account server refused the request.";
inline constexpr std::string_view kRequestErrorPrefix = "The request failed: ";
// A sign-in or registration whose server was changed before its answer came.
inline constexpr std::string_view kServerChangedSignInAgain =
    "The server address changed while this was on its way, so you are not signed in. Sign in again at the new "
    "server.";

// Why start-up did not restore the remembered session (shown once on the
// sign-in screen).
inline constexpr std::string_view kSignedOutEarlierVersion =
    "You were signed out: this data folder's session was kept by an earlier version of Quelo, which stored it in a "
    "way that other data folders could read. Sign in again.";
// Chosen by NoTokenReason when the token is blank and the folder's keychain id has origin
// kReplaced; origin kFirst gives the earlier-version text instead.
inline constexpr std::string_view kSignedOutFolderMoved =
    "You were signed out: this data folder was moved or copied (or its keychain id was damaged), so its remembered "
    "session stayed with the original. Sign in again.";
// The remaining case of NoTokenReason: the keychain id was kept, yet neither the keychain entry
// nor the session file supplied a token.
inline constexpr std::string_view kSignedOutTokenGone =
    "You were signed out: the remembered session is no longer in the keyring. Sign in again.";
// RestoreSession compares the issuer with the server in use before it looks at the expiry, so a
// session that is both foreign and expired is reported with this text.
inline constexpr std::string_view kSignedOutOtherServer =
    "You were signed out: the remembered session belongs to another account server than the one in use. Sign in "
    "again.";
// An expiry equal to the current time already counts as expired, since the test is <=. A session
// file without an expiry never leads to this text.
inline constexpr std::string_view kSignedOutExpired = "You were signed out: your session expired. Sign in again.";

// The check of a new account server address.
inline constexpr std::string_view kServerUnreachable =
    "No server could be reached at this address. Check the address and port; the address in use was kept.";
// Meant for a server that does answer, but not with the 401 and JSON refusal that CheckServer
// expects. Like the text before it, it tells the user that the old address was kept, so it is true
// only while the new one has not been saved.
inline constexpr std::string_view kNotAnAccountServer =
    "The server at this address is not a Quelo account server. Check the address and port; the address in use "
    "was kept.";

// Verification codes (kCodeSent and kCodeVerified are also the texts of the
// remote code request and check).
inline constexpr std::string_view kCodeSent = "A verification code has been sent to your e-mail address.";
inline constexpr std::string_view kMailNotConfigured = "Sending e-mail is not configured.";
// The minute here and the hour in the next text are wording only; the code that limits sending
// must use the same spans.
inline constexpr std::string_view kWaitBeforeResend = "Please wait a minute before asking for another code.";
inline constexpr std::string_view kHourlyLimit = "Too many codes were sent in the last hour. Please try again later.";
inline constexpr std::string_view kMailGenericFailure = "The verification e-mail could not be sent.";
inline constexpr std::string_view kCodeMissing = "Enter the verification code.";
inline constexpr std::string_view kNoCodePending = "No code is waiting for this address. Ask for a new one.";
inline constexpr std::string_view kCodeExpired = "The code has expired. Ask for a new one.";
inline constexpr std::string_view kCodeVerified = "The code is correct.";
inline constexpr std::string_view kTooManyAttempts = "Too many wrong codes. Ask for a new one.";
// Holds one {} for the number of attempts left: 3 gives "Wrong code. 3 attempts left." A count of
// 1 needs kOneAttemptLeft, as the plural is fixed here.
inline constexpr std::string_view kAttemptsLeftFormat = "Wrong code. {} attempts left.";
inline constexpr std::string_view kOneAttemptLeft = "Wrong code. 1 attempt left.";
inline constexpr std::string_view kMailSubject = "Your Quelo verification code";
// The code goes between this and kMailBodyAfter: the space at the end here and the full stop that
// opens the other text make 123456 read "code is 123456. It is valid".
inline constexpr std::string_view kMailBodyBefore = "Your Quelo verification code is ";
// The 5 minutes must match the lifetime the code store gives a code, or the mail misinforms its
// reader.
inline constexpr std::string_view kMailBodyAfter = ". It is valid for 5 minutes.";

// Mail service failures.
inline constexpr std::string_view kMailTimeout = "The mail service did not answer in time.";
// Opens a parenthesis that kMailUnreachableSuffix closes, so the two are used as a pair around the
// detail.
inline constexpr std::string_view kMailUnreachablePrefix = "The mail service could not be reached (";
inline constexpr std::string_view kMailUnreachableSuffix = ").";
inline constexpr std::string_view kMailErrorPrefix = "The mail service refused: ";
// One character but three bytes in UTF-8, which matters wherever a shortened text is measured in
// bytes.
inline constexpr std::string_view kEllipsis = "…";
inline constexpr std::string_view kMailKeyRejected = "The mail service rejected the API key.";
inline constexpr std::string_view kMailInvalidRequest = "The mail service refused the request as invalid.";
inline constexpr std::string_view kMailRateLimited = "The mail service is busy. Please try again later.";
// The single {} takes the status: 503 gives "The mail service answered with status 503."
inline constexpr std::string_view kMailStatusFormat = "The mail service answered with status {}.";
inline constexpr std::string_view kMailDomainUnverified = "The sender's domain is not verified with the mail service.";
inline constexpr std::string_view kMailKeyInvalid = "The mail service's API key is not valid.";
inline constexpr std::string_view kMailLimit = "The mail service's sending limit is reached. Please try again later.";
inline constexpr std::string_view kMailTestingMode =
    "The mail service is in testing mode and only sends to its owner's address.";
inline constexpr std::string_view kMailRecipientRejected = "The mail service rejected the recipient address.";

}  // namespace quelo::texts
