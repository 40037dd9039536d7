// Steps the second road's window tests share for the built-in agent: an API provider added in the
// Providers page of the settings with its key in a real gnome-keyring on a bus of the test's own, a
// model of it picked in the composer, and the fake model service's requests printed for a failed run.
#pragma once

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "fake/model_service.h"
#include "shell/webdriver.h"
#include "system/test_bus.h"
#include "window/window_steps.h"

namespace quorbelin::window_testing::second_road {

using webdriver::json;

// A session bus of the test's own with gnome-keyring on it, which the application inherits. Null
// with `why` set when either cannot start here.
struct KeyringOnBus {
  std::unique_ptr<system::testing::PrivateBus> bus;
  std::unique_ptr<system::testing::Keyring> keyring;
};
inline KeyringOnBus start_keyring(const std::filesystem::path& home, std::string& why) {
  KeyringOnBus kept;
  kept.bus = system::testing::PrivateBus::start(why);
  if (kept.bus) kept.keyring = system::testing::Keyring::start(*kept.bus, home, why);
  return kept;
}

// In the open settings: a "Custom" provider named `name` at the service with a typed key, its model
// list fetched and `models` ticked, saved with the key in the system keychain. Waits until the page
// lists it as saved.
inline void add_custom_provider(webdriver::Driver& d, const fake_model::Service& service, const std::string& name,
                                const std::string& key, const std::vector<std::string>& models) {
  press(d, "Providers", "nav[aria-label=\"Settings sections\"]");
  press(d, "Custom");
  type_into(d, settings_field(d, "Name"), name);
  type_into(d, settings_field(d, "Base URL"), service.url() + "/v1");
  type_into(d, settings_field(d, "API key"), key);
  press(d, "Fetch models");
  d.wait_until(R"(return document.querySelectorAll('[data-testid=fetched-models] label').length;)",
               [](const json& v) { return v.is_number() && v.get<int>() > 0; });
  std::string summary;
  for (const std::string& model : models) {
    d.wait_until("const id = " + json(model).dump() + R"(;
        const box = [...document.querySelectorAll('[data-testid=fetched-models] label')].find((l) => l.textContent.trim() === id)?.querySelector('input');
        if (!box) return false;
        if (!box.checked) box.click();
        return box.checked;)",
                 [](const json& v) { return v == true; });
    summary += (summary.empty() ? "" : ", ") + model;
  }
  summary += " · key in system keychain";
  press(d, "Save");
  d.wait_until("const name = " + json(name).dump() + R"(;
      const row = document.querySelector('[role=group][aria-label="' + name + '"] [data-testid=provider-summary]');
      return row ? row.textContent.trim() : null;)",
               [&](const json& v) { return v == summary; });
}

// Picks the built-in agent's `model` in the composer's model picker and waits until the composer
// shows it chosen.
inline void choose_api_model(webdriver::Driver& d, const std::string& model) {
  d.wait_until(R"(const button = [...document.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') || '').startsWith('Choose model'));
                  if (!button) return false;
                  button.click();
                  return true;)",
               [](const json& v) { return v == true; });
  press(d, "API", "[role=dialog][aria-label=\"Choose model\"]");
  d.wait_until("const model = " + json(model).dump() + R"(;
      const row = [...document.querySelectorAll('[aria-label="Choose model"] [role=option]')]
        .find((r) => r.querySelector('.font-medium')?.textContent.trim() === model);
      if (!row) return false;
      row.click();
      return true;)",
               [](const json& v) { return v == true; });
  d.wait_until("return !!document.querySelector(" + json("button[aria-label=\"Choose model: " + model + "\"]").dump() + ")",
               [](const json& v) { return v == true; });
}

// Prints what the model service was asked, for a failed run whose window is gone.
inline void print_requests(const fake_model::Service& service) {
  std::cout << "requests the model service had:\n";
  for (const auto& request : service.requests())
    std::cout << "  " << request.target << (request.unscripted ? " (unscripted)" : "")
              << (request.has_tools() ? " with tools" : "") << ": " << request.body.dump().substr(0, 600) << "\n";
}

// What a failed step of `group` leaves for its reader: the model service's requests and the window as
// it was (when it can still be pictured).
inline void keep_failure(webdriver::Driver& d, const fake_model::Service& service, const std::string& group) {
  print_requests(service);
  try {
    d.keep_screenshot("second-road/" + group + "-failed.png");
  } catch (...) {
  }
}

}  // namespace quorbelin::window_testing::second_road
