// Module initialisers of the ravu_core package, called in dependency order.
#pragma once

#include "rt/py/nanobind.h"

namespace core {

namespace nb = nanobind;

void init_exceptions();   // ravu_core.exceptions
void init_utils();        // ravu_core.utils and its modules
void init_logging();      // ravu_core.logging
void init_retry();        // ravu_core.retry and its modules
void init_event();        // ravu_core.event and its modules
void init_component();    // ravu_core.component
void init_schema();       // ravu_core.schema and its modules
void init_capture();      // ravu_core.capture

namespace utils {
void init_logger_manager();  // ravu_core.utils.logger_manager
void init_imports();         // ravu_core.utils.imports
void init_url();             // ravu_core.utils.url
void init_similarity();      // ravu_core.utils.similarity
void init_concurrency();     // ravu_core.utils.concurrency
void init_gsheets();         // ravu_core.utils.gsheets
}  // namespace utils

namespace retry {
void init_config();  // ravu_core.retry.config
}  // namespace retry

namespace event {
void init_schema();         // ravu_core.event.schema
void init_event_emitter();  // ravu_core.event.event_emitter
}  // namespace event

namespace schema {
void init_chunk();           // ravu_core.schema.chunk
void init_context_config();  // ravu_core.schema.context_config
void init_tool();            // ravu_core.schema.tool
}  // namespace schema

}  // namespace core
