#include "providers/amp/driver.hpp"

namespace orvo::providers::amp {

AmpDriverHandle::AmpDriverHandle(AmpCommandSender commands) : commands_(std::move(commands)) {}

// Queued behind everything sent before, so earlier prompts are still
// written; a writer that has ended already just refuses it.
AmpDriverHandle::~AmpDriverHandle() { (void)commands_.send(amp_command::Shutdown{}); }

void AmpDriverHandle::prompt(std::string text) { (void)commands_.send(amp_command::Prompt{std::move(text)}); }
void AmpDriverHandle::steer(std::string text) { (void)commands_.send(amp_command::Steer{std::move(text)}); }

}  // namespace orvo::providers::amp
