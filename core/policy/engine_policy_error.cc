/*
 * Fills the base error with the shared domain, the case's number and its message; reordering the
 * enum therefore changes the error codes.
 */
#include "core/policy/engine_policy_error.h"

#include <string>

namespace zarnel {

EnginePolicyError::EnginePolicyError(Case c)
    : EngineError(std::string(kErrorDomain), static_cast<int>(c), std::string(message(c))),
      case_(c) {}

std::string_view EnginePolicyError::message(Case c) {
  switch (c) {
    case invalidURL:
      return "请输入公开网页的 http 或 https 链接。";
    case unsupportedAddress:
      return "本机或内网地址不支持下载。";
    case invalidMode:
      return "下载模式无效。";
    case queueFull:
      return "本机下载队列已满，请等当前任务完成后再添加。";
    case urlTooLong:
      return "链接过长（超过 8 KB），请粘贴视频页面本身的地址。";
  }
  // Reached only by a value outside the enum.
  return {};
}

}  // namespace zarnel
