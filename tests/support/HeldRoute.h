#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/TestSupport.h"

namespace gantrel::test {

// A route of the fake appliance, ahead of the shared route modules, whose reply waits until
// the test gives it: for what must happen while a request is in flight. Pass module() in
// FakeAppliance::Options::modules; a test's own route table still comes first.
//
//   HeldRoute held("GET", "/OrvaneGantrel.tgz");
//   FakeAppliance appliance({.modules = {held.module()}});
//   ... the request reaches the appliance and waits ...
//   held.release({{"status", 404}});   // this and every later request get the reply
class HeldRoute {
  public:
    HeldRoute(const std::string& method, const std::string& path) {
        writeFile(module(), R"(
import asyncio
import json
import pathlib

from appliance.routing import MODULE_ROUTES, Route

REPLY = pathlib.Path(__file__).resolve().parent / "reply.json"


async def held(request):
    while not REPLY.exists():
        await asyncio.sleep(0.01)
    return json.loads(REPLY.read_text())


MODULE_ROUTES.insert(0, Route(method=)" +
                                nlohmann::json(method).dump() + R"(, path=)" +
                                nlohmann::json(path).dump() +
                                R"(, handler=held))
)");
    }

    std::string module() const { return dir_ / "held_route.py"; }
    // The reply in the route table's JSON form, whole at once.
    void release(const nlohmann::json& reply) const {
        writeFile(dir_ / "reply.json.new", reply.dump());
        std::filesystem::rename(dir_ / "reply.json.new", dir_ / "reply.json");
    }
    // Requests from now on wait again.
    void hold() const { std::filesystem::remove(dir_ / "reply.json"); }

  private:
    TempDir dir_;
};

}  // namespace gantrel::test
