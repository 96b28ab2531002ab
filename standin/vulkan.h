// The Vulkan side of one stand-in device: instance, lavapipe device, its queue, memory types,
// and the DXGI format table.
#pragma once

#include <vulkan/vulkan.h>

#include <functional>
#include <mutex>
#include <string>

#include "plugin/platform.h"

namespace qvx::taau::standin::details {

struct FormatInfo {
  DXGI_FORMAT dxgi;
  VkFormat vk;
  uint32_t spirv;       // spv::ImageFormat of a storage view in this format
  uint32_t bytes;       // per element / texel
  int scalar;           // 0 float, 1 signed, 2 unsigned (matches ScalarKind)
  const char* name;
};

// The format's entry, or nullptr for a format the stand-in does not handle.
const FormatInfo* FindFormat(DXGI_FORMAT format);
std::string FormatName(DXGI_FORMAT format);

class VulkanContext {
 public:
  VulkanContext() = default;
  VulkanContext(const VulkanContext&) = delete;
  VulkanContext& operator=(const VulkanContext&) = delete;
  ~VulkanContext();

  // "" on success, else why no device could be made.
  std::string Initialize();

  // A memory type allowed by `type_bits` with all `required` flags; prefers `preferred`.
  // UINT32_MAX when there is none.
  uint32_t FindMemoryType(uint32_t type_bits, VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) const;

  // Records with `record` into a one-time command buffer, submits it and waits.
  VkResult RunOnce(const std::function<void(VkCommandBuffer)>& record);
  // Submits and waits, holding the queue.
  VkResult SubmitAndWait(VkCommandBuffer command_buffer, VkFence fence);

  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkQueue queue = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};
  VkPhysicalDeviceMemoryProperties memory{};
  bool anisotropy = false;

 private:
  std::mutex queue_mutex_;
  std::mutex once_mutex_;
  VkCommandPool once_pool_ = VK_NULL_HANDLE;
};

}  // namespace qvx::taau::standin::details
