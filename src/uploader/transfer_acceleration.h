#pragma once
// Whether an upload goes through S3 Transfer Acceleration.

namespace vouchctl {

// `on` sends the upload to the bucket's accelerated endpoint.
enum class TransferAcceleration { off, on };

constexpr TransferAcceleration transferAccelerationWhen(bool condition) {
  return condition ? TransferAcceleration::on : TransferAcceleration::off;
}

}  // namespace vouchctl
