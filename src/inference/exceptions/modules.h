// Module initialisers of ravu_inference.exceptions, called in dependency order.
#pragma once

namespace inference::exceptions {

void init_exceptions();
void init_error_translator();

namespace strategy {
void init_package();  // ravu_inference.exceptions.extractor_strategy and its modules
void init_extractor_strategy();
void init_common_strategy();
// The providers' strategies are declared where the package makes them.
}  // namespace strategy

namespace extractor {
void init_package();  // ravu_inference.exceptions.error_extractor and its modules
void init_error_extractor();
void init_common_extractor();
void init_error_extractor_registry();
void init_langchain_extractor();
}  // namespace extractor

}  // namespace inference::exceptions
