// Runs arbitrary requests through the gate and the routes against a real
// job registry whose tools are missing (so admitted jobs end at once), and
// checks the shape of every answer. The first input byte chooses between raw
// request bytes and a well-formed submit whose body is the rest of the input.
// "@ID@" in the input stands for the id of the newest admitted job, so the
// status, cancel and reveal routes see real jobs too.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/jobs/video_job_manager.h"
#include "core/jobs/video_job_snapshot.h"
#include "core/server/request_gate.h"
#include "core/server/request_reader.h"

namespace {

constexpr std::uint16_t kPort = 8767;
constexpr std::uint16_t kPagePort = 8766;

struct Harness {
  std::shared_ptr<zarnel::VideoJobManager> manager;
  std::unique_ptr<zarnel::RequestGate> gate;
  std::string lastId = "00000000-0000-0000-0000-000000000000";
  int uses = 0;

  void renew() {
    gate.reset();
    manager.reset();  // joins the job queue
    const std::string downloads =
        (std::filesystem::temp_directory_path() / "zarnel-fuzz-downloads").string();
    manager = std::make_shared<zarnel::VideoJobManager>("/nonexistent/yt-dlp",
                                                        "/nonexistent/ffmpeg", downloads);
    gate = std::make_unique<zarnel::RequestGate>(kPort, kPagePort, manager);
    uses = 0;
  }
};

Harness& harness() {
  static Harness* h = [] {
    auto* created = new Harness;
    created->renew();
    return created;
  }();
  return *h;
}

void substituteId(std::string* text, const std::string& id) {
  for (std::size_t at = text->find("@ID@"); at != std::string::npos;
       at = text->find("@ID@", at + id.size())) {
    text->replace(at, 4, id);
  }
}

void checkAnswer(const std::string& answer, Harness& h) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) std::abort();
  const int status = std::stoi(answer.substr(9, 3));
  const std::size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd == std::string::npos) std::abort();
  const std::string head = answer.substr(0, headEnd + 2);
  const std::string body = answer.substr(headEnd + 4);
  const std::string fixed =
      "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) +
      "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n";
  if (head.find(fixed) == std::string::npos) std::abort();
  if (status == 204) {
    if (!body.empty()) std::abort();
    return;
  }
  const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) std::abort();
  switch (status) {
    case 400: case 403: case 404: case 405: case 503:
      if (json.size() != 1 || !json.contains("error") || !json["error"].is_string()) std::abort();
      break;
    case 409:
      if (json.size() != 1 || json.value("ok", true) != false) std::abort();
      break;
    case 202: {
      std::optional<zarnel::VideoJobSnapshot> job = zarnel::VideoJobSnapshot::fromJSON(body);
      if (!job || job->id.size() != 36) std::abort();
      h.lastId = job->id;
      break;
    }
    case 200:
      break;
    default:
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Harness& h = harness();
  // A registry never forgets a job: start afresh now and then so that a long
  // run's memory stays flat.
  if (++h.uses > 2000) h.renew();
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  substituteId(&rest, h.lastId);

  std::optional<zarnel::HTTPRequest> request;
  if (data[0] & 1) {
    zarnel::HTTPRequest submit;
    submit.method = "POST";
    submit.path = "/api/video/jobs";
    submit.headers = {{"host", "127.0.0.1:8767"},
                      {"origin", "http://localhost:3000"},
                      {"x-zarnel-request", "1"},
                      {"content-type", "application/json"},
                      {"content-length", std::to_string(rest.size())}};
    submit.body = rest;
    request = std::move(submit);
  } else {
    zarnel::RequestReader reader;
    std::string_view bytes = rest;
    while (reader.state() == zarnel::RequestReader::State::kReading && !bytes.empty()) {
      bytes.remove_prefix(reader.feed(bytes));
    }
    if (reader.state() == zarnel::RequestReader::State::kReading) reader.fail();
    if (reader.state() == zarnel::RequestReader::State::kDone) request = reader.takeRequest();
  }
  checkAnswer(h.gate->answer(request).bytes(), h);
  return 0;
}
