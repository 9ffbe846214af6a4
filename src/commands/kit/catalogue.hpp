#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "commands/kit/endpoint.hpp"

namespace tavrin::cmd {

// A group of the catalogue and its plain API commands, in attachment order.
struct CatalogueGroup {
    std::string_view name;  // empty: the commands attach to the root itself
    std::string_view shortText;
    std::span<const std::string_view> aliases;
    std::span<const Endpoint> commands;
};

// The catalogue as constant data: the top-level listing and the resource,
// gpu, billing, models and docs groups.
extern const CatalogueGroup kTopLevelGroup;
extern const CatalogueGroup kProjectsGroup;
extern const CatalogueGroup kSshKeysGroup;
extern const CatalogueGroup kServicesGroup;
extern const CatalogueGroup kGpuGroup;
extern const CatalogueGroup kBillingGroup;
extern const CatalogueGroup kModelsGroup;
extern const CatalogueGroup kDocsGroup;

// Plain API commands of groups that are not the catalogue's.
extern const Endpoint kAccountList;    // account list
extern const Endpoint kAuthStatus;     // auth status
extern const Endpoint kRequestCancel;  // requests cancel ID
extern const Endpoint kRequestShow;    // requests show ID

// Every plain API command of the program, for checks over all of them.
std::vector<const Endpoint*> allEndpoints();

}  // namespace tavrin::cmd
