// The errors our provider clients raise for error replies, one family per provider, with
// the class names and the attribute shapes of that provider's own client library, so
// that the error strategies classify them as they classify that library's errors.
//
// The classes live in `ravu_inference._providers.<family>`; each family module also
// holds `_error_for_status(status_code, body=None, headers=None, response=None,
// operation=None)`, which makes (and does not raise) the family's error for one reply.
#pragma once

#include <string>
#include <string_view>

#include "rt/py/object.h"

namespace inference::exceptions::providers {

// xAI's gRPC failure: `code()` gives the status whose text form is "StatusCode.<name>".
nb::object rpc_error(std::string_view status_name, std::string_view details);

// Failures our own clients find themselves, not the provider: they live in
// `ravu_inference._providers._errors` and are classified by what they are.
//
// No API key anywhere: a ValueError (and a TypeError, as some libraries raise for it)
// with the library's `text`, naming the `argument` and the environment `variable`.
[[noreturn]] void raise_missing_api_key(std::string_view text, std::string_view argument,
                                        std::string_view variable);
// The provider sent something the client cannot use (a stream cut inside an event, a
// redirect that is not followed): `what` says which, `came` is quoted, 200 characters
// at most.
nb::object unusable_reply(std::string_view what, std::string_view came);
// The same with `text` alone, for what has no bytes worth showing (a frame that cannot be
// read). Given as the cause of another error (a client error of botocore's shape), it
// still decides the invoker error.
nb::object unusable_reply(std::string_view text);
[[noreturn]] void raise_unusable_reply(std::string_view what, std::string_view came);
// The same for bytes that are not the provider's reply proper (a proxy's page, an event
// that is not text): a short prefix of `came` is quoted, with every run of characters
// shaped like a credential (a key, a token) masked.
nb::object foreign_reply(std::string_view what, std::string_view came);
// Bytes that are not UTF-8: `what` names where they came, followed by the byte `bad` at
// which the text stops being UTF-8 (when inside `data`) and, as foreign_reply shows it, what
// came just before and at it.
nb::object not_utf8(std::string what, std::string_view data, size_t bad);
// The client refuses the call (closed, bound to another running event loop).
[[noreturn]] void raise_client_usage(std::string_view text);
// A client method or request record (`callee`, its qualified name) was given the keyword
// `argument`, which it does not take: the TypeError Python would raise (its `text`, when
// given, replaces Python's), of a class that names both.
[[noreturn]] void raise_unexpected_argument(std::string_view callee, nb::handle argument,
                                            std::string_view text = {});

// The invoker error for one of the failures above, for a refusal by one of the client's
// own bounds (rt/py/refusal.h, on the error or its causes), or for reply JSON that cannot
// be read; an invalid object for any other error.
nb::object own_failure(nb::handle error, nb::handle class_name);
// Whether `error` says the provider's reply could not be used: an UnusableReplyError (or an
// error caused by one), a body that is not UTF-8, or (with `json_errors`) reply JSON that
// cannot be read. own_failure gives its invoker error.
bool is_reply_fault(nb::handle error, bool json_errors = true);

void init_modules();  // ravu_inference._providers and its family modules

}  // namespace inference::exceptions::providers
