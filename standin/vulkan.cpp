/*
 * Sets up the Vulkan objects one device context works with and maps DXGI formats to their Vulkan
 * and SPIR-V counterparts through a fixed table. Initialize must succeed before the other context
 * methods are used: it picks a physical device and a queue family, then creates the logical
 * device, its queue and a command pool. RunOnce records short jobs into buffers from that pool and
 * hands them to SubmitAndWait, which blocks until the GPU has finished. Separate mutexes guard the
 * pool and the queue, while the Vulkan instance is shared by all contexts in the process.
 */
#include "standin/vulkan.h"

#include <spirv/unified1/spirv.hpp>

#include <vector>

namespace qvx::taau::standin::details {
namespace {

// The fifth column is the scalar kind and has to agree with the format: R32_SINT carries 1,
// R32_UINT carries 2 and the float and UNORM rows carry 0. FindFormat returns pointers into this
// table, so they stay valid for the life of the process.
constexpr FormatInfo kFormats[] = {
    {DXGI_FORMAT_R32G32B32A32_FLOAT, VK_FORMAT_R32G32B32A32_SFLOAT, spv::ImageFormatRgba32f, 16, 0, "R32G32B32A32_FLOAT"},
    {DXGI_FORMAT_R16G16B16A16_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT, spv::ImageFormatRgba16f, 8, 0, "R16G16B16A16_FLOAT"},
    {DXGI_FORMAT_R32G32_FLOAT, VK_FORMAT_R32G32_SFLOAT, spv::ImageFormatRg32f, 8, 0, "R32G32_FLOAT"},
    {DXGI_FORMAT_R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT, spv::ImageFormatRg16f, 4, 0, "R16G16_FLOAT"},
    {DXGI_FORMAT_R32_FLOAT, VK_FORMAT_R32_SFLOAT, spv::ImageFormatR32f, 4, 0, "R32_FLOAT"},
    {DXGI_FORMAT_R16_FLOAT, VK_FORMAT_R16_SFLOAT, spv::ImageFormatR16f, 2, 0, "R16_FLOAT"},
    {DXGI_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, spv::ImageFormatRgba8, 4, 0, "R8G8B8A8_UNORM"},
    {DXGI_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, spv::ImageFormatR32ui, 4, 2, "R32_UINT"},
    {DXGI_FORMAT_R32_SINT, VK_FORMAT_R32_SINT, spv::ImageFormatR32i, 4, 1, "R32_SINT"},
    {DXGI_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_UINT, spv::ImageFormatRgba32ui, 16, 2, "R32G32B32A32_UINT"},
};

// One Vulkan instance for the process, never destroyed: it keeps the driver loaded, so devices
// are cheap to make and the driver's one-time set-up is not repeated (and lost) per device.
VkResult SharedInstance(VkInstance* out) {
  static std::mutex mutex;
  static VkInstance instance = VK_NULL_HANDLE;
  std::lock_guard lock(mutex);
  if (instance == VK_NULL_HANDLE) {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "d3d12-standin";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pApplicationInfo = &app;
    VkResult r = vkCreateInstance(&instance_info, nullptr, &instance);
    if (r != VK_SUCCESS) {
      // The handle is undefined after a failed create; clearing it makes the next call try again
      // instead of returning a bad instance.
      instance = VK_NULL_HANDLE;
      return r;
    }
  }
  *out = instance;
  return VK_SUCCESS;
}

}  // namespace

const FormatInfo* FindFormat(DXGI_FORMAT format) {
  for (const FormatInfo& f : kFormats) {
    if (f.dxgi == format) return &f;
  }
  return nullptr;
}

std::string FormatName(DXGI_FORMAT format) {
  // UNKNOWN has no table row, so without this test it would be reported by number, as formats
  // outside the table are.
  if (format == DXGI_FORMAT_UNKNOWN) return "UNKNOWN";
  const FormatInfo* f = FindFormat(format);
  return f ? f->name : "DXGI format " + std::to_string(format);
}

// Also copes with an Initialize that stopped halfway, since device and pool are each checked. The
// wait comes first because neither may be destroyed while the GPU still uses them. The instance is
// left alone, as other contexts share it.
VulkanContext::~VulkanContext() {
  if (device) {
    vkDeviceWaitIdle(device);
    if (once_pool_) vkDestroyCommandPool(device, once_pool_, nullptr);
    vkDestroyDevice(device, nullptr);
  }
}

std::string VulkanContext::Initialize() {
  VkResult r = SharedInstance(&instance);
  if (r != VK_SUCCESS) return "vkCreateInstance failed (" + std::to_string(r) + "); is mesa-vulkan-drivers installed?";

  uint32_t count = 0;
  vkEnumeratePhysicalDevices(instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(instance, &count, devices.data());
  if (devices.empty()) return "no Vulkan device found; the CPU driver (lavapipe) is in mesa-vulkan-drivers";
  // The first device is only the fallback: a CPU device replaces it wherever it stands in the
  // list, and the last one wins if there are several.
  physical = devices[0];
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d, &p);
    if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) physical = d;
  }
  vkGetPhysicalDeviceProperties(physical, &properties);
  vkGetPhysicalDeviceMemoryProperties(physical, &memory);

  uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
  bool found = false;
  for (uint32_t i = 0; i < family_count; ++i) {
    // Zero valid bits means the family cannot write timestamps, so a compute family without them
    // is passed over.
    if ((families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) && families[i].timestampValidBits > 0) {
      queue_family = i;
      found = true;
      break;
    }
  }
  if (!found) return "the Vulkan device has no compute queue with timestamps";

  VkPhysicalDeviceFeatures supported;
  vkGetPhysicalDeviceFeatures(physical, &supported);
  VkPhysicalDeviceFeatures features{};
  // Features are copied from what the device supports because vkCreateDevice fails when asked for
  // one that is missing.
  features.shaderStorageImageExtendedFormats = supported.shaderStorageImageExtendedFormats;
  features.shaderStorageImageWriteWithoutFormat = supported.shaderStorageImageWriteWithoutFormat;
  features.shaderStorageImageReadWithoutFormat = supported.shaderStorageImageReadWithoutFormat;
  features.samplerAnisotropy = supported.samplerAnisotropy;
  anisotropy = supported.samplerAnisotropy == VK_TRUE;

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue_info.queueFamilyIndex = queue_family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  device_info.pEnabledFeatures = &features;
  r = vkCreateDevice(physical, &device_info, nullptr, &device);
  if (r != VK_SUCCESS) return "vkCreateDevice failed (" + std::to_string(r) + ")";
  vkGetDeviceQueue(device, queue_family, 0, &queue);

  VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT | VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool_info.queueFamilyIndex = queue_family;
  r = vkCreateCommandPool(device, &pool_info, nullptr, &once_pool_);
  if (r != VK_SUCCESS) return "vkCreateCommandPool failed (" + std::to_string(r) + ")";
  return {};
}

// Returns the first type that has both flag sets, else the first with the required ones. With
// type_bits 0b110, type 1 host-visible and type 2 host-visible and cached, requiring visible and
// preferring cached notes 1 as fallback and returns 2; were type 2 not cached, the result would be
// 1.
uint32_t VulkanContext::FindMemoryType(uint32_t type_bits, VkMemoryPropertyFlags required,
                                       VkMemoryPropertyFlags preferred) const {
  uint32_t fallback = UINT32_MAX;
  for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
    if (!(type_bits & (1u << i))) continue;
    const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
    if ((flags & required) != required) continue;
    if ((flags & preferred) == preferred) return i;
    if (fallback == UINT32_MAX) fallback = i;
  }
  return fallback;
}

// The fence must be unsignaled on entry and is reset after a successful wait, so the caller can
// use it again.
VkResult VulkanContext::SubmitAndWait(VkCommandBuffer command_buffer, VkFence fence) {
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &command_buffer;
  VkResult r;
  {
    // Vulkan requires access to a queue to be synchronized by the caller. The lock ends before the
    // wait, so other threads can submit meanwhile.
    std::lock_guard lock(queue_mutex_);
    r = vkQueueSubmit(queue, 1, &submit, fence);
  }
  if (r != VK_SUCCESS) return r;
  r = vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
  if (r == VK_SUCCESS) r = vkResetFences(device, 1, &fence);
  return r;
}

VkResult VulkanContext::RunOnce(const std::function<void(VkCommandBuffer)>& record) {
  // Held until the buffer is freed, since a command pool may not be used from two threads at once.
  // One-time jobs therefore run one after another, and `record` must not call RunOnce itself, as
  // the mutex is not recursive.
  std::lock_guard lock(once_mutex_);
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = once_pool_;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkCommandBuffer cb;
  VkResult r = vkAllocateCommandBuffers(device, &alloc, &cb);
  if (r != VK_SUCCESS) return r;
  VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence;
  r = vkCreateFence(device, &fence_info, nullptr, &fence);
  if (r == VK_SUCCESS) {
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &begin);
    record(cb);
    vkEndCommandBuffer(cb);
    r = SubmitAndWait(cb, fence);
    vkDestroyFence(device, fence, nullptr);
  }
  // Reached even when the fence could not be created, so the buffer goes back to the pool on that
  // path too.
  vkFreeCommandBuffers(device, once_pool_, 1, &cb);
  return r;
}

}  // namespace qvx::taau::standin::details
