#pragma once

#include "api/api_client.hpp"
#include "settings/store.hpp"

namespace tavrin::cmd {

// What commands use besides their own words: the settings of the run and
// the clients that talk to the service. The app owns both for the whole
// process and hands them to every command it builds.
struct Deps {
    settings::Store& settings;
    api::ApiClients& api;
};

}  // namespace tavrin::cmd
