// Protobuf messages as Python sees them: read-only views (one attribute per field,
// messages as views, repeated fields as lists, enums as ints, made on first read), as
// the wire objects over parsed JSON are; and messages filled from Python values.
#pragma once

#include <google/protobuf/message.h>

#include <memory>

#include "rt/py/object.h"

namespace inference::providers::proto {

namespace pb = google::protobuf;

// A view of `msg`, a part of `root` (which the view keeps alive).
nb::object view(std::shared_ptr<const pb::Message> root, const pb::Message& msg);
// A view owning `msg`.
nb::object view(std::unique_ptr<pb::Message> msg);
// The Python value of one field of `msg`.
nb::object field_value(const std::shared_ptr<const pb::Message>& root, const pb::Message& msg,
                       const pb::FieldDescriptor* field);
// The message a view shows, or nullptr for anything else.
const pb::Message* message_of(nb::handle obj);

// Sets `field` of `msg` from `value`: a number, text, bytes or flag for a scalar, an
// int for an enum, a view of the same type or a mapping of field names for a message,
// a sequence for a repeated field. A value of the wrong kind raises TypeError.
void set_field(pb::Message& msg, const pb::FieldDescriptor* field, nb::handle value);
// Fills `msg` from a view of its type (copied) or a mapping of field names.
void assign(pb::Message& msg, nb::handle value);

// Binds the view class in `m`.
void bind(nb::module_& m);

}  // namespace inference::providers::proto
