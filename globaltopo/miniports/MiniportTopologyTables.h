// The automation tables that the topology description points to, defined with their
// handlers in MiniportTopologyProperties.cpp.
#pragma once
#include <portcls.h>

extern const PCAUTOMATION_TABLE AutomationVolume;
extern const PCAUTOMATION_TABLE AutomationTone;
extern const PCAUTOMATION_TABLE AutomationMute;
extern const PCAUTOMATION_TABLE AutomationAgc;
extern const PCAUTOMATION_TABLE AutomationLoudness;
extern const PCAUTOMATION_TABLE AutomationMux;
extern const PCAUTOMATION_TABLE AutomationSelectorSingle;
extern const PCAUTOMATION_TABLE AutomationDevSpecific;
extern const PCAUTOMATION_TABLE AutomationConnector;
extern const PCAUTOMATION_TABLE AutomationParameterBlock;
extern const PCAUTOMATION_TABLE AutomationEffect;
extern const PCAUTOMATION_TABLE AutomationTopologyFilter;
