#include "core/net/socks_handshake.h"

#include <arpa/inet.h>

#include <array>
#include <utility>

namespace zarnel {
namespace {

void appendPort(std::string* out, uint16_t port) {
  out->push_back(static_cast<char>(port >> 8));
  out->push_back(static_cast<char>(port & 0xFF));
}

bool parses(int family, const std::string& host, void* out) {
  return host.find('\0') == std::string::npos && inet_pton(family, host.c_str(), out) == 1;
}

}  // namespace

SocksHandshake::SocksHandshake(Version version, std::string host, uint16_t port, std::string user,
                               std::string password)
    : version_(version),
      host_(std::move(host)),
      port_(port),
      user_(std::move(user)),
      password_(std::move(password)) {
  std::array<unsigned char, 16> address;
  const bool v4 = parses(AF_INET, host_, address.data());
  const bool v6 = !v4 && parses(AF_INET6, host_, address.data());
  if (host_.empty() || host_.size() > 255 || user_.size() > 255 || password_.size() > 255 ||
      host_.find('\0') != std::string::npos) {
    fail();
    return;
  }
  if (version_ == Version::k5) {
    // Offering a password only when there is one: a server that picks it
    // then gets what it asked for.
    output_ = user_.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
    step_ = Step::kGreeting;
    wanted_ = 2;
    return;
  }
  if (v6 || user_.find('\0') != std::string::npos) {
    fail();
    return;
  }
  output_ = std::string("\x04\x01", 2);
  appendPort(&output_, port_);
  if (v4) {
    output_.append(reinterpret_cast<const char*>(address.data()), 4);
  } else {
    // 0.0.0.x: the name follows, for the server to resolve (SOCKS4a).
    output_.append("\x00\x00\x00\x01", 4);
  }
  output_ += user_;
  output_.push_back('\0');
  if (!v4) {
    output_ += host_;
    output_.push_back('\0');
  }
  step_ = Step::kSocks4Reply;
  wanted_ = 8;
}

std::string SocksHandshake::takeOutput() {
  if (state_ == State::kSending) state_ = State::kReceiving;
  return std::exchange(output_, std::string());
}

void SocksHandshake::sendConnect() {
  output_ = std::string("\x05\x01\x00", 3);
  std::array<unsigned char, 16> address;
  if (parses(AF_INET, host_, address.data())) {
    output_.push_back('\x01');
    output_.append(reinterpret_cast<const char*>(address.data()), 4);
  } else if (parses(AF_INET6, host_, address.data())) {
    output_.push_back('\x04');
    output_.append(reinterpret_cast<const char*>(address.data()), 16);
  } else {
    output_.push_back('\x03');
    output_.push_back(static_cast<char>(host_.size()));
    output_ += host_;
  }
  appendPort(&output_, port_);
  state_ = State::kSending;
  step_ = Step::kReplyHead;
  // The version, status, reserved byte, address type and the first byte of
  // the bound address, which for a name is its length.
  wanted_ = 5;
}

void SocksHandshake::receive(std::string_view bytes) {
  if (state_ != State::kReceiving || bytes.size() != wanted_) return fail();
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  switch (step_) {
    case Step::kGreeting:
      if (byte(0) != 5) return fail();
      if (byte(1) == 0) return sendConnect();
      if (byte(1) != 2 || user_.empty()) return fail();
      output_ = "\x01";
      output_.push_back(static_cast<char>(user_.size()));
      output_ += user_;
      output_.push_back(static_cast<char>(password_.size()));
      output_ += password_;
      state_ = State::kSending;
      step_ = Step::kPassword;
      wanted_ = 2;
      return;
    case Step::kPassword:
      if (byte(1) != 0) return fail();
      return sendConnect();
    case Step::kReplyHead: {
      if (byte(0) != 5 || byte(1) != 0) return fail();
      // What is left of the bound address after its first byte, and the port.
      size_t rest;
      switch (byte(3)) {
        case 1: rest = 3 + 2; break;
        case 4: rest = 15 + 2; break;
        case 3: rest = byte(4) + 2; break;
        default: return fail();
      }
      step_ = Step::kReplyRest;
      wanted_ = rest;
      return;
    }
    case Step::kReplyRest:
      state_ = State::kConnected;
      wanted_ = 0;
      return;
    case Step::kSocks4Reply:
      if (byte(1) != 0x5A) return fail();
      state_ = State::kConnected;
      wanted_ = 0;
      return;
  }
}

}  // namespace zarnel
