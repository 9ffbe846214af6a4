#pragma once

// The endpoints behind the route table, one unit per group.

#include "records.hpp"

namespace sandbox {

// Projects and SSH keys.
Expected<Reply> createProject(Ctx& c);
Expected<Reply> updateProject(Ctx& c);
Expected<Reply> archiveProject(Ctx& c);
Expected<Reply> createKey(Ctx& c);
Expected<Reply> deleteKey(Ctx& c);

// GPUs.
Value offeringView(const World::State& s, const Offering& o);
Value templateView(const Template& t);
Expected<Reply> provision(Ctx& c);
Expected<Reply> showRental(Ctx& c);
Expected<Reply> rentalAction(Ctx& c);
Expected<Reply> rentalCredentials(Ctx& c);

// Managed requests and models.
Expected<Reply> submit(Ctx& c);
Expected<Reply> showOperation(Ctx& c);
Expected<Reply> cancelOperation(Ctx& c);
Expected<Reply> artifact(Ctx& c);
Expected<Reply> quote(Ctx& c);
Value modelView(const Model& m);

// Documents.
Expected<Reply> ask(Ctx& c);
Expected<Reply> upload(Ctx& c);
// documents, status, usage, workspaces, sessions or history.
Expected<Reply> documentQuery(Ctx& c);

}  // namespace sandbox
