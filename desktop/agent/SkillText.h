#pragma once
// This release's fixed texts of the agent skill folder: SKILL.md and the
// agent interface file agents/openai.yaml. Any change to them turns skills
// installed by an earlier release into "update_available".
#include <string_view>

namespace kestrow_agent::install {

extern const std::string_view skill_text;
extern const std::string_view agent_interface_text;

}  // namespace kestrow_agent::install
