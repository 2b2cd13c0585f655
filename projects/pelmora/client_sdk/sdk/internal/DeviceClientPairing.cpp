// The pairing operations of the device client: TCP pairing with a client
// certificate bundle, BLE pairing with a client secret, and forgetting BLE
// credentials.
#include <projects/pelmora/client_sdk/sdk/internal/DeviceClientImpl.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/TlsClientCertHelper.h>
#include <projects/pelmora/client_sdk/ble/BleClientCredential.h>
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/ProtobufConversion.h>
#include <projects/pelmora/client_sdk/sdk/StreamingCertHelper.h>
#include <projects/pelmora/client_sdk/sdk/internal/Sha256.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>

#include <libraries/logging/Log.h>

#include <sodium.h>

#include <exception>

#include <zelko/ExceptionWrapper.h>

DOVU_LOG_CHANNEL("VeskZov2SDK:DeviceClientImpl");

namespace pelmora::sdk::internal {
namespace {

using vesk::sdk::ErrorCode;
using Error = vesk::sdk::Error<ErrorCode>;

constexpr std::size_t kBleSecretBytes = 32;

tl::unexpected<Error> internalError(std::string message) {
  return tl::unexpected(Error{ErrorCode::InternalError, std::move(message)});
}

// The secret's 32 bytes; empty unless the text is exactly their 64 hex digits.
std::string decodeSecret(const std::string& hex) {
  std::string bytes(kBleSecretBytes, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(), hex.size(), nullptr,
                     &length, &end) != 0 ||
      end != hex.data() + hex.size() || length != kBleSecretBytes) {
    sodium_memzero(bytes.data(), bytes.size());
    return {};
  }
  return bytes;
}

} // namespace

IDeviceClient::Result<std::string> DeviceClientImpl::authenticate(const DeviceTarget& target) {
  // Old streaming sets were issued under the previous pairing; they go first,
  // whatever follows. A file-system failure here must not escape the SDK.
  try {
    StreamingCertHelper::removeAllLocalStreamingCerts();
  } catch (const std::exception&) {
    return internalError(zelko::exception_wrapper(std::current_exception()).what());
  }
  DeviceTarget copy = target;
  return vesk::sdk::internal::wait(co_authenticate(std::move(copy)).semi(), kWaitFigure);
}

IDeviceClient::Result<std::string> DeviceClientImpl::authenticateBle(const DeviceTarget& target) {
  DeviceTarget copy = target;
  return vesk::sdk::internal::wait(co_installSecondaryBleCredentials(std::move(copy)).semi(), kWaitFigure);
}

IDeviceClient::Result<void> DeviceClientImpl::unpairBle(const std::string& serial) {
  if (BleClientCredential::removeLocalClientCredentials(serial)) {
    return {};
  }
  return internalError("Failed to remove local BLE credentials");
}

zelko::coro::Task<IDeviceClient::Result<std::string>> DeviceClientImpl::co_authenticate(DeviceTarget target) {
  auto connected = co_await controller_->connect(DeviceController::ConnectionType::Pairing, target);
  if (!connected) {
    co_return tl::unexpected(std::move(connected.error()));
  }
  std::string id = (*connected)->connectionId();
  connected->reset();

  Result<std::string> outcome = internalError("pairing did not run");
  try {
    auto bundle = vesk::sdk::internal::TlsClientCertHelper::generateClientCert(id);
    if (!bundle) {
      outcome = tl::unexpected(std::move(bundle.error()));
    } else {
      std::string hash = vesk::sdk::internal::sha256(*bundle);
      DOVU_LOGI("Client hash is: {}, please check against the companion app pairing request", hash);
      auto installed = co_await requestInstallTlsClientCerts(id, *bundle);
      if (installed) {
        outcome = std::move(hash);
      } else {
        outcome = tl::unexpected(std::move(installed.error()));
      }
    }
  } catch (const std::exception&) {
    // The certificate files are the host's file system: whatever it throws
    // becomes an SDK error, and the connection is still dropped below.
    outcome = internalError(zelko::exception_wrapper(std::current_exception()).what());
  }
  controller_->disconnect(id);
  (void)co_await controller_->co_cleanupConnectionState(id);
  co_return outcome;
}

zelko::SemiFuture<IDeviceClient::Result<void>> DeviceClientImpl::requestInstallTlsClientCerts(
    const std::string& connectionId, const std::vector<char>& bundle) {
  DOVU_LOGD("requestInstallTlsClientCerts");
  pelmora_proto::InstallTlsClientCertsRequest request;
  request.set_pkcs12(std::string(bundle.begin(), bundle.end()));
  return controller_->sendRequest(connectionId, pelmora_proto::INSTALL_TLS_CLIENT_CERTS,
                                  request.SerializePartialAsString(), 3);
}

zelko::coro::Task<IDeviceClient::Result<std::string>> DeviceClientImpl::co_installSecondaryBleCredentials(
    DeviceTarget target) {
  auto connected = co_await controller_->connect(DeviceController::ConnectionType::Secure, target);
  if (!connected) {
    auto error = std::move(connected.error());
    auto code = static_cast<std::int32_t>(error.code);
    if (code == -6 || error.code == ErrorCode::TlsClientCertsError ||
        error.code == ErrorCode::AuthenticationFailure) {
      error.message = error.message.empty()
                          ? "Cannot install BLE credentials before SSL auth is complete. Run auth pair first."
                          : fmt::format("{} Run auth pair first.", error.message);
    }
    co_return tl::unexpected(std::move(error));
  }
  auto device = std::move(*connected);
  std::string id = device->connectionId();

  tl::expected<std::pair<std::string, bool>, Error> outcome = internalError("pairing did not run");
  std::string serial;
  try {
    auto known = device->serial();
    if (!known || known->empty()) {
      outcome = internalError("Failed to resolve device serial for BLE credentials");
    } else if (serial = *known; auto directory = BleClientCredential::getClientCredentialPath(serial)) {
      auto reply = co_await requestInstallSecondaryBleClientSecret(id, *directory);
      if (!reply) {
        outcome = tl::unexpected(std::move(reply.error()));
      } else if (reply->client_id().empty()) {
        outcome = internalError("Device returned an empty BLE client_id");
      } else if (!BleClientCredential::saveClientId(*directory, reply->client_id())) {
        outcome = internalError("Failed to persist BLE client_id");
      } else {
        outcome = std::make_pair(reply->client_id(), reply->requires_approval());
      }
    } else {
      outcome = internalError("Failed to locate BLE credential directory");
    }
  } catch (const std::exception&) {
    outcome = internalError(zelko::exception_wrapper(std::current_exception()).what());
  }
  device.reset();
  (void)co_await co_disconnectAndCleanup(id);
  if (!outcome) {
    co_return tl::unexpected(std::move(outcome.error()));
  }
  DOVU_LOGI("Installed secondary BLE credentials for Client SDK on {} (requires approval: {})", serial,
            outcome->second ? "true" : "false");
  co_return std::move(outcome->first);
}

zelko::SemiFuture<IDeviceClient::Result<pelmora_proto::InstallSecondaryBleClientSecretResponse>>
DeviceClientImpl::requestInstallSecondaryBleClientSecret(const std::string& connectionId,
                                                         const std::filesystem::path& credentialDirectory) {
  using Reply = Result<pelmora_proto::InstallSecondaryBleClientSecretResponse>;
  auto secret = BleClientCredential::getOrCreateSecret(credentialDirectory);
  if (!secret) {
    return zelko::makeSemiFuture(Reply(internalError("Failed to load or save BLE secret")));
  }
  std::string bytes = decodeSecret(*secret);
  sodium_memzero(secret->data(), secret->size());
  if (bytes.size() != kBleSecretBytes) {
    return zelko::makeSemiFuture(Reply(internalError("Invalid BLE secret in ~/.vesk/ble-client/secret")));
  }
  pelmora_proto::InstallSecondaryBleClientSecretRequest request;
  request.set_client_secret(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  request.set_device_name(BleClientCredential::getDeviceName());
  return controller_->sendRequest(
      connectionId, pelmora_proto::INSTALL_SECONDARY_BLE_CLIENT_SECRET, request.SerializePartialAsString(),
      &vesk::sdk::internal::identity<pelmora_proto::InstallSecondaryBleClientSecretResponse>, 3);
}

zelko::SemiFuture<IDeviceClient::Result<std::vector<std::string>>>
DeviceClientImpl::requestListTrustedTlsClientCertsResponse(const std::string& connectionId) {
  DOVU_LOGD("requestListTrustedTlsClientCertsResponse");
  return controller_->sendRequest(connectionId, pelmora_proto::LIST_TRUSTED_TLS_CLIENT_CERTS, std::string(),
                                  &toListTrustedTlsClientCertsHashes, 3);
}

zelko::SemiFuture<IDeviceClient::Result<void>> DeviceClientImpl::requestRevokeAllTlsClientCerts(
    const std::string& connectionId) {
  DOVU_LOGD("requestRevokeAllTlsClientCerts");
  return controller_->sendRequest(connectionId, pelmora_proto::REVOKE_ALL_TLS_CLIENT_CERTS, std::string(), 3);
}

} // namespace pelmora::sdk::internal
