// Module initialisers of ravu_inference.component.
#pragma once

namespace inference::component {

void init_package();  // ravu_inference.component and its modules
void init_dm_component();
void init_em_component();
void init_lm_component();
void init_generic_lm_component();

}  // namespace inference::component
