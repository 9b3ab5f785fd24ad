#include "server/live.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <utility>

// Asio's scheduler trips GCC's optimised-build null-dereference analysis in its own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop
#include <openssl/ssl.h>

#include "platform/platform.hpp"
#include "shared/core.hpp"
#include "shared/failure.hpp"
#include "shared/json.hpp"
#include "shared/settings.hpp"
#include "telemetry/sdk.hpp"

namespace ferrowyn::server {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

struct GatewayAddress {
  std::string host;
  std::string port = "443";
  std::string target = "/";
};

// "wss://host[:port][/path]"; an IPv6 literal stands in brackets.
GatewayAddress parse_gateway_url(const std::string& url) {
  const std::string scheme = "wss://";
  if (url.compare(0, scheme.size(), scheme) != 0) {
    throw Failure(FailureKind::kOther, "gateway URL must start with wss://");
  }
  std::string rest = url.substr(scheme.size());
  GatewayAddress out;
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    out.target = rest.substr(slash);
    rest.resize(slash);
  }
  size_t port_sep = std::string::npos;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) throw Failure(FailureKind::kOther, "gateway URL: bad host");
    out.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') throw Failure(FailureKind::kOther, "gateway URL: bad host");
      port_sep = close + 1;
    }
  } else {
    port_sep = rest.rfind(':');
    out.host = rest.substr(0, port_sep);
  }
  if (port_sep != std::string::npos) out.port = rest.substr(port_sep + 1);
  if (out.host.empty() || out.port.empty()) {
    throw Failure(FailureKind::kOther, "gateway URL: missing host or port");
  }
  return out;
}

// How a failed socket operation reaches the main loop: the local end gave up on the connection
// (its own abort, or a wait that ran out), the peer ended it, or anything else.
FailureKind kind_of(const error_code& ec) {
  if (ec == net::error::connection_aborted || ec == net::error::operation_aborted ||
      ec == beast::error::timeout) {
    return FailureKind::kConnectionAborted;
  }
  if (ec == net::error::connection_reset || ec == net::error::broken_pipe ||
      ec == net::error::eof || ec == ssl::error::stream_truncated ||
      ec == websocket::error::closed) {
    return FailureKind::kConnectionReset;
  }
  return FailureKind::kOther;
}

std::chrono::milliseconds from_ms(long ms) { return std::chrono::milliseconds(ms > 0 ? ms : 1); }

class BeastConnection final : public GatewayConnection {
 public:
  // The context is complete before the stream is made: a TLS session takes its verify mode
  // from the context when it is created.
  BeastConnection() : ctx_(make_context()), ws_(ioc_, ctx_) {}

  void open(const GatewayAddress& address) {
    const Settings& s = settings();
    error_code ec;
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    bool is_ip = false;
    net::ip::make_address(address.host, ec);
    is_ip = !ec;
    // A host name goes in the server name indication; an address literal must not.
    if (!is_ip &&
        SSL_ctrl(ws_.next_layer().native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
                 TLSEXT_NAMETYPE_host_name, const_cast<char*>(address.host.c_str())) != 1) {
      throw Failure(FailureKind::kOther, "gateway: cannot set the TLS server name");
    }
    ws_.next_layer().set_verify_callback(ssl::host_name_verification(address.host));

    // Name resolution is bounded by the system resolver's own time-outs.
    tcp::resolver resolver(ioc_);
    auto endpoints = resolver.resolve(address.host, address.port, ec);
    if (ec) fail("gateway address " + address.host, ec);

    auto connect_timeout = from_ms(s.connect_timeout_ms);
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    // Each address in turn, as a range connect would, but on a socket opened here first: Asio
    // opens its sockets without close-on-exec, and a started program (the updater) must not hold
    // the connection.
    error_code connect_error = net::error::host_not_found;
    for (const auto& entry : endpoints) {
      tcp::socket& socket = tcp_layer.socket();
      socket.close(ec);
      socket.open(entry.endpoint().protocol(), connect_error);
      if (connect_error) continue;
      platform::set_no_inherit(static_cast<std::intptr_t>(socket.native_handle()));
      connect_error = run_for(connect_timeout,
                              [&](auto done) { tcp_layer.async_connect(entry.endpoint(), done); });
      if (!connect_error) break;
    }
    if (connect_error) fail("gateway connect", connect_error);
    run(
        connect_timeout,
        [&](auto done) { ws_.next_layer().async_handshake(ssl::stream_base::client, done); },
        "gateway TLS handshake");
    std::string host_header = address.host;
    if (address.port != "443") host_header += ":" + address.port;
    run(
        connect_timeout, [&](auto done) { ws_.async_handshake(host_header, address.target, done); },
        "gateway handshake");
    ws_.text(true);
    connected_ = true;
  }

  bool connected() const override { return connected_; }

  // After a failed send the stream only reports that it was aborted; later sends repeat the
  // failure that ended it, so the caller sees its real kind. The connection still counts as
  // connected: the caller learns of the loss from a send that reaches it (the heartbeat).
  void send_text(const std::string& frame) override {
    if (lost_) throw Failure(lost_->kind(), lost_->text());
    try {
      run(
          from_ms(settings().request_timeout_ms),
          [&](auto done) {
            ws_.async_write(net::buffer(frame), [done](error_code e, size_t) { done(e); });
          },
          "gateway send");
    } catch (const Failure& f) {
      lost_ = f;
      throw;
    }
  }

 private:
  // Runs one asynchronous step to its end, or until the time-out cancels it; its outcome.
  template <typename Start>
  error_code run_for(std::chrono::milliseconds timeout, Start start) {
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    error_code result = net::error::would_block;
    tcp_layer.expires_after(timeout);
    start([&result](error_code e) { result = e; });
    ioc_.restart();
    ioc_.run();
    tcp_layer.expires_never();
    return result;
  }

  // The same; a failed step is a Failure naming it.
  template <typename Start>
  void run(std::chrono::milliseconds timeout, Start start, const char* what) {
    if (error_code result = run_for(timeout, start)) fail(what, result);
  }

  // TLS 1.2 at least, and whatever later version the gateway offers (tlsv12_client would pin
  // both ends to 1.2).
  static ssl::context make_context() {
    ssl::context ctx(ssl::context::tls_client);
    if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1) {
      throw Failure(FailureKind::kOther, "gateway: cannot require TLS 1.2");
    }
    ctx.set_verify_mode(ssl::verify_peer);
    error_code ec;
    const std::string& bundle = settings().ca_bundle;
    if (!bundle.empty()) {
      ctx.load_verify_file(bundle, ec);
    } else {
      ctx.set_default_verify_paths(ec);
    }
    if (ec) fail("gateway trust store", ec);
    return ctx;
  }

  [[noreturn]] static void fail(const std::string& what, const error_code& ec) {
    throw Failure(kind_of(ec), what + " failed: " + ec.message());
  }

  // Destroyed in reverse: the stream before the context and the I/O context it uses.
  net::io_context ioc_;
  ssl::context ctx_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  bool connected_ = false;
  std::optional<Failure> lost_;
};

class BeastConnector final : public GatewayConnector {
 public:
  std::unique_ptr<GatewayConnection> open(const std::string& url) override {
    GatewayAddress address = parse_gateway_url(url);
    auto connection = std::make_unique<BeastConnection>();
    connection->open(address);
    return connection;
  }
};

BeastConnector default_connector;
GatewayConnector* current_connector = nullptr;

constexpr double kHeartbeatInterval = 25;

Value name_of(telemetry::Converter& c, std::string_view key) {
  Map m;
  m.append_new("name", c.get(key));
  return Value(std::move(m));
}

Value route_point(telemetry::Converter& c) {
  Map point;
  point.append_new("x", c.get("truck.position.X"));
  point.append_new("z", c.get("truck.position.Z"));
  point.append_new("time", Value(round_half_even(platform::clock().now())));
  return Value(std::move(point));
}

// A position rounded to a whole number, halves to even: exact for every finite value (beyond 2^53
// each one is whole already); NaN and the infinities fail as they cannot round.
double rounded(const Value& v) {
  const double x = v.as_double();
  if (!std::isfinite(x)) round_half_even(x);
  return std::nearbyint(x);
}

}  // namespace

GatewayConnector& gateway_connector() {
  return current_connector ? *current_connector : default_connector;
}
void set_gateway_connector(GatewayConnector* connector) { current_connector = connector; }

std::string GATEWAY_URL() { return settings().gateway_url; }

GatewaySlot connect_to_socket(const std::string& jwt,
                              const std::optional<ReconnectState>& existing) {
  try {
    std::unique_ptr<GatewayConnection> ws = gateway_connector().open(GATEWAY_URL());
    Map data;
    data.append_new("jwt", Value(jwt));
    Map login;
    login.append_new("op", Value("send"));
    login.append_new("data", Value(std::move(data)));
    ws->send_text(to_json(Value(std::move(login))));
    core::log("[Gateway] Connected to live gateway successfully.");
    return ws;
  } catch (const std::exception&) {
    // The failure itself is dropped: the attempt line says what the main loop needs.
    ReconnectState state;
    state.connection_attempts = existing ? existing->connection_attempts + 1 : 1;
    state.next_attempt_time = platform::clock().now() + reconnect_cooldown;
    std::string line = "[Gateway] [ERROR] Connection attempt " +
                       std::to_string(state.connection_attempts) + "/" +
                       std::to_string(max_connection_attempts) + " failed.";
    if (state.connection_attempts != max_connection_attempts) {
      line += " Next attempt in " + Value(static_cast<int64_t>(reconnect_cooldown)).to_text() +
              " seconds.";
    }
    core::log(line);
    return state;
  }
}

bool sample_route(Value& route, telemetry::Converter& converter) {
  List& points = route.as_list();
  if (points.empty()) {
    points.push_back(route_point(converter));
    return false;
  }
  const Value& last = points.back();
  if (rounded(last.at("x")) == rounded(converter.get("truck.position.X"))) return false;
  Value now = Value(round_half_even(platform::clock().now()));
  if (compare_numbers(now, add(last.at("time"), Value(2))) < 0) return false;
  points.push_back(route_point(converter));
  return true;
}

namespace {

// The live telemetry message with null in the place of the route; live_telemetry_message and
// send_message put the route there.
Value message_without_route(telemetry::Converter& c) {
  Map job;
  {
    Map source;
    source.append_new("city", name_of(c, "job.source.city.name"));
    source.append_new("company", name_of(c, "job.source.company.name"));
    Map destination;
    destination.append_new("city", name_of(c, "job.destination.city.name"));
    destination.append_new("company", name_of(c, "job.destination.company.name"));
    job.append_new("source", Value(std::move(source)));
    job.append_new("destination", Value(std::move(destination)));
    job.append_new("cargo", name_of(c, "job.cargo.name"));
  }

  Map trailer_damage;
  trailer_damage.append_new("chassis", c.get("trailers").at(0).at("chassis").at("damage"));
  Map trailer;
  trailer.append_new("current_damage", Value(std::move(trailer_damage)));

  Map truck;
  truck.append_new("brand", name_of(c, "truck.make.name"));
  truck.append_new("name", c.get("truck.model.name"));
  truck.append_new("speed", c.get("truck.speed"));
  {
    Map fuel;
    fuel.append_new("amount", c.get("truck.fuel.value"));
    truck.append_new("fuel", Value(std::move(fuel)));
    Map damage;
    for (const char* part : {"cabin", "chassis", "engine", "transmission", "wheels"}) {
      damage.append_new(part, c.get("truck." + std::string(part) + ".damage"));
    }
    truck.append_new("current_damage", Value(std::move(damage)));
    Map position;
    position.append_new("x", c.get("truck.position.X"));
    position.append_new("z", c.get("truck.position.Z"));
    truck.append_new("position", Value(std::move(position)));
  }

  Map data;
  data.append_new("driver", Value(c.get("steam.id").to_text()));
  data.append_new("game", c.get("game.game"));
  data.append_new("job", Value(std::move(job)));
  data.append_new("trailers", Value(List{Value(std::move(trailer))}));
  data.append_new("truck", Value(std::move(truck)));
  // The status is asked twice when not alone: once for the test, once for the value.
  Value multiplayer;
  if (telemetry::get_multiplayer_status(c).at("mode") != Value("singleplayer")) {
    multiplayer = telemetry::get_multiplayer_status(c);
  }
  data.append_new("multiplayer", std::move(multiplayer));
  data.append_new("route", Value());
  data.append_new("mods", telemetry::get_mods(c.get("game.game")));

  Map message;
  message.append_new("data", Value(std::move(data)));
  return Value(std::move(message));
}

Value& route_slot(Value& message) { return message.at("data").at("route"); }

// The message's JSON text with the route lent to it for the writing instead of copied into it:
// the route of a long drive holds thousands of points. The route is given back also when the
// writing fails.
std::string text_with_route(Value& message, Value& route) {
  struct Lent {
    Value& a;
    Value& b;
    ~Lent() { std::swap(a, b); }
  };
  std::swap(route_slot(message), route);
  Lent lent{route_slot(message), route};
  return to_json(message);
}

}  // namespace

Value live_telemetry_message(telemetry::Converter& c, const Value& route) {
  Value message = message_without_route(c);
  route_slot(message) = route;
  return message;
}

Value send_message(GatewayConnection& ws, telemetry::Converter& data, Value& route,
                   const Value& last_ping) {
  Value ping = last_ping;
  bool grown = sample_route(route, data);
  // Built on every call, with what it reads and logs; the route goes in only when it is sent.
  Value message = message_without_route(data);
  if (grown) {
    try {
      ws.send_text(text_with_route(message, route));
      ping = Value(platform::clock().now());
    } catch (const std::exception&) {
      // Console only: a lost frame is no error of the pass.
      std::cout << current_failure().text() << std::endl;
    }
  }
  if (ping.truthy() &&
      compare_numbers(add(ping, Value(kHeartbeatInterval)), Value(platform::clock().now())) < 0) {
    core::log("[Gateway] Sending heartbeat event.");
    ws.send_text(R"({"op": "heartbeat"})");
    ping = Value(platform::clock().now());
  }
  return ping;
}

}  // namespace ferrowyn::server
