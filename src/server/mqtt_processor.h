#pragma once

#include "command_hub.h"
#include "imqtt_endpoint.h"
#include "imqtt_session.h"
#include "mqtt_connect_info.h"
#include "mqtt_control_packet.h"
#include "mqtt_packet_parsers.h"
#include "mqtt_session_state.h"
#include "payload_budget.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

// Ends a connection: thrown out of MQTTProcessor::process_packet and parse_data and caught by the
// session, which logs it and closes the connection.
class MQTTSessionCloseException : public std::exception {
  public:
    explicit MQTTSessionCloseException(std::error_code ec, bool logged_ = false)
        : code(ec), text(ec.message()), logged(logged_) {}
    const char* what() const noexcept override { return text.c_str(); }

    std::error_code code;
    std::string text;
    bool logged; // the thrower wrote the line that says why; the session adds none
};

// Server-side MQTT 3.1.1 and 5 state machine of one client connection: bytes in, packets and handler
// calls out, no I/O of its own. Every member is touched only from the owning session's strand;
// listener answers may arrive on any thread and only reach the IHandler.
class MQTTProcessor {
  public:
    // What the processor needs from its session. add_send_packet and do_send_conn_ack may be
    // called from any thread (listener answers); the others run inside parse_data.
    class IHandler {
      public:
        virtual ~IHandler() = default;
        virtual void add_send_packet(std::unique_ptr<vesk::mqtt::ControlPacket> packet) = 0;
        // A CONNECT was accepted for processing: stop reading until do_send_conn_ack.
        virtual void on_connect_packet(const MQTTConnectInfo& info) = 0;
        // The client sent DISCONNECT: close the connection.
        virtual void on_disconnect_packet() = 0;
        // A QoS 1 publish could not be delivered: close the connection.
        virtual void on_publish_failed() = 0;
        // Send the CONNACK for the listener's answer and, on acceptance, resume reading.
        virtual void do_send_conn_ack(const std::string& client_id,
                                      EnumConnectResponse response) = 0;
        // Where commands to the client are written (endpoints with commands on); null: none.
        virtual std::shared_ptr<ICommandSink> command_sink() { return nullptr; }
    };

    // The three listeners of an endpoint. Sessions share one immutable set (the endpoint makes a
    // new one when a listener is replaced), so a connection holds one pointer instead of three
    // callables.
    struct Listeners {
        Listeners() = default;
        Listeners(IMQTTEndpoint::ConnectListener connect,
                  IMQTTEndpoint::DisconnectListener disconnect,
                  IMQTTEndpoint::PublishListener publish,
                  std::shared_ptr<metrics::EndpointCounters> counters_ = {},
                  std::uint32_t max_packet_size_ = IMQTTEndpoint::DEFAULT_MAX_PACKET_SIZE)
            : connect_listener(std::move(connect)), disconnect_listener(std::move(disconnect)),
              publish_listener(std::move(publish)), counters(std::move(counters_)),
              max_packet_size(max_packet_size_) {}

        IMQTTEndpoint::ConnectListener connect_listener;
        IMQTTEndpoint::DisconnectListener disconnect_listener;
        IMQTTEndpoint::PublishListener publish_listener;
        std::shared_ptr<metrics::EndpointCounters> counters; // may be empty
        // The endpoint's Max Packet Size (fixed header included).
        std::uint32_t max_packet_size = IMQTTEndpoint::DEFAULT_MAX_PACKET_SIZE;
        // Where persistent sessions keep their QoS 2 receipts between connections; none: every
        // session's receipts end with its connection.
        std::shared_ptr<SessionStore> session_store;
        // WebSocket endpoints: the request path of the upgrade.
        std::string websocket_path = IMQTTEndpoint::DEFAULT_WEBSOCKET_PATH;
        // The link-wide bound on payload bytes read and not yet written; none: unbounded.
        std::shared_ptr<PayloadBudget> payload_budget;
        // Called (on the session's strand, no lock held) with the client id once a CONNECT is
        // accepted, so that the endpoint closes the other connections of that client id
        // (session takeover); may be empty.
        std::function<void(const std::string&, const IMQTTSession*)> takeover_listener;
        // Commands to clients: subscriptions inside each client's command topics are served.
        // None: every SUBSCRIBE is refused (an ingest-only endpoint).
        std::shared_ptr<CommandHub> commands;
    };

    // QoS 1 and 2 PUBLISHes a client may have unacknowledged (announced in the MQTT 5 CONNACK);
    // bounds the QoS 2 receipts of a session in both versions.
    static constexpr std::uint16_t RECEIVE_MAXIMUM = 1024;

    // Topic aliases a client may use (announced in the MQTT 5 CONNACK).
    static constexpr std::uint16_t TOPIC_ALIAS_MAXIMUM = 32;

    MQTTProcessor(const IMQTTEndpoint::ConnectListener& connect_listener,
                  const IMQTTEndpoint::DisconnectListener& disconnect_listener,
                  const IMQTTEndpoint::PublishListener& publish_listener);
    explicit MQTTProcessor(std::shared_ptr<const Listeners> listeners);
    virtual ~MQTTProcessor() { release_body_room(); }
    MQTTProcessor(const MQTTProcessor&) = delete;
    MQTTProcessor& operator=(const MQTTProcessor&) = delete;

    // Consumes the bytes, handing every completed packet to process_packet before reading the
    // next byte. Throws vesk::mqtt::ParseError (a std::runtime_error) for a protocol violation in
    // the bytes and passes MQTTSessionCloseException and listener failures through; the processor
    // must not be fed again after a throw. Before the first CONNECT only CONNECT and PINGREQ are
    // accepted: any other kind is refused at its first byte.
    //
    // With a payload budget, the body of every packet but CONNECT is reserved in it when its
    // fixed header is complete. When the budget has no room, parsing stops right after the
    // fixed header: the bytes used are returned (fewer than `size`, or all of them when the
    // header ended the data), body_bytes_wanted() tells the size, and the caller feeds the rest
    // once it holds a reservation for it (take_reservation). Otherwise returns `size`.
    std::size_t parse_data(const std::shared_ptr<IHandler>& handler, const unsigned char* data,
                           std::size_t size);
    // Body bytes that wait for room in the payload budget; 0 when parsing is not held up.
    std::uint32_t body_bytes_wanted() const { return body_wanted; }
    // The reservation for the body that waited; parsing may go on.
    void take_reservation(PayloadBudget::Reservation reservation);
    // The connection ends: the current body's reservation is given back.
    void release_reservation();
    // The link's payload budget; null when there is none.
    PayloadBudget* payload_budget() const { return listeners->payload_budget.get(); }

    // Virtual so that parser tests can look at the packets as they are completed.
    virtual void process_packet(const std::shared_ptr<IHandler>& handler,
                                std::unique_ptr<vesk::mqtt::ControlPacket> packet);
    void process_connect_packet(const std::shared_ptr<IHandler>& handler,
                                const vesk::mqtt::ConnectControlPacket& connect);
    void process_publish_packet(const std::shared_ptr<IHandler>& handler,
                                const vesk::mqtt::PublishControlPacket& publish);
    void process_disconnect_packet(const std::shared_ptr<IHandler>& handler,
                                   const vesk::mqtt::DisconnectControlPacket& disconnect);
    void process_subscribe_packet(const std::shared_ptr<IHandler>& handler,
                                  const vesk::mqtt::SubscribeControlPacket& subscribe);

    // The `done` a publish listener receives. Throws MQTTSessionCloseException (EINVAL) for QoS 2
    // and the failure QoS, std::logic_error for values that are no QoS.
    IMQTTEndpoint::PublishDone make_mqtt_publish_listener_callback(
        const std::shared_ptr<IHandler>& handler, vesk::mqtt::QoSLevel qos,
        const std::uint16_t& packet_identifier, metrics::EndpointCounters* counters = nullptr);

    // The client identifier of the CONNECT processed (the generated one when the client sent
    // none); empty before. Not changed once set: once the session has published that the CONNECT
    // was accepted, other threads may read it.
    const std::string& session_client_id() const { return client_id; }
    // The id the listeners know the session by: the empty id for a session without an id of its
    // own.
    const std::string& listener_client_id() const {
        static const std::string none;
        return client_id_assigned ? none : client_id;
    }
    // Keep Alive of the last CONNECT processed, in seconds (0 before any CONNECT).
    std::uint16_t get_keep_alive() const { return keep_alive; }
    // The CONNECT processed was MQTT 5.
    bool is_v5() const { return protocol_level == 5; }
    // The CONNACK for an answer to the CONNECT processed: MQTT 3.1.1 return codes, or MQTT 5
    // reason codes with the server's properties (on acceptance; `id` is the session's client
    // identifier, sent back when the server made it).
    std::unique_ptr<vesk::mqtt::ConnAckControlPacket> make_connack(EnumConnectResponse response,
                                                                   const std::string& id) const;
    // The MQTT 5 DISCONNECT reason code for an error that ends a connection.
    static std::uint8_t disconnect_reason(const std::error_code& ec);
    // The connection ends: a persistent session leaves its QoS 2 receipts in the store. Once;
    // later calls do nothing.
    void keep_session_state();
    // The endpoint's listeners and settings.
    const Listeners& settings() const { return *listeners; }
    // The endpoint's traffic counters; null when it has none.
    metrics::EndpointCounters* counters() const;
    // The CONNECT was accepted and its CONNACK queued: commands kept for the client go out.
    void on_accepted(const std::shared_ptr<IHandler>& handler);
    // The connection ends: the command hub keeps or forgets the client's session. Once.
    void on_closed(const ICommandSink* sink);

    // The most bytes the next read may hand to parse_data without taking any byte that follows
    // the packet being parsed: 2 for a fixed header (type and first length byte), 1 for each
    // further length byte, then what is left of the body. For reading up to the end of a CONNECT
    // (or of any packet, while the payload budget is tight) and no further. Never 0.
    std::size_t bytes_to_packet_end() const;

  private:
    enum class ParseState : std::uint8_t {
        FixedHeader,
        ConnectBody,
        ConnAckBody,
        PublishBody,
        SubscribeBody,
        SubAckBody,
        ShortBody,
        PacketReady
    };
    // MQTT 5 state used by few connections, allocated at its first use.
    struct SessionExtras {
        std::vector<std::string> topic_aliases; // by alias - 1
        std::shared_ptr<Qos2Receipts> qos2;     // made at the first QoS 2 PUBLISH
    };
    enum class HeaderState : std::uint8_t { FirstByte, LengthBytes, HeaderDone };

    void parse_first_byte(std::uint8_t b);
    // After a fixed header that announced a body (not a CONNECT's): reserve it, or note that it
    // waits.
    void reserve_body();
    // A publish's `done` that also ends the body's reservation (when it is called, or dropped
    // uncalled).
    IMQTTEndpoint::PublishDone hold_body_until_done(IMQTTEndpoint::PublishDone done);
    // Returns true when the packet is complete with its fixed header (no body).
    bool parse_length_byte(std::uint8_t b);
    void reset_fixed_header();
    void hand_over(const std::shared_ptr<IHandler>& handler,
                   std::unique_ptr<vesk::mqtt::ControlPacket> packet);
    [[noreturn]] void throw_parse_error(std::error_code ec);
    // The topic of a PUBLISH after its MQTT 5 Topic Alias; throws for an invalid alias.
    std::string resolve_topic(const vesk::mqtt::PublishControlPacket& publish);
    void complete_short_body(const std::shared_ptr<IHandler>& handler);
    SessionExtras& session_extras();
    void process_qos2_publish(const std::shared_ptr<IHandler>& handler,
                              const vesk::mqtt::PublishControlPacket& publish,
                              const std::string& topic);
    void process_pubrel_packet(const std::shared_ptr<IHandler>& handler,
                               const vesk::mqtt::PubackControlPacket& pubrel);

    std::shared_ptr<const Listeners> listeners; // never null
    // The CONNECT's client identifier (the generated one when the client sent none): set when
    // a CONNECT is processed and never changed after; has_client_id is cleared by a DISCONNECT.
    std::string client_id;
    // (The pointers sit together, before the small fields: no padding between them.)
    std::unique_ptr<SessionExtras> extras;
    // Endpoints with commands on: what the client's CONNECT said, for the command hub; made at
    // the CONNECT, dropped when the hub has been told of the close.
    std::unique_ptr<CommandHub::ClientInfo> command_client;
    // The parser of the body being read, made when its packet kind arrives and kept for the next
    // packet of the same kind; the CONNECT and PUBLISH parsers are released when their packet is
    // complete, so an idle connection holds none. One pointer for every kind: a connection
    // reads one body at a time.
    std::unique_ptr<vesk::mqtt::BodyParser> body_parser;
    bool has_client_id = false;
    std::uint8_t protocol_level = 0;   // of the CONNECT processed
    bool client_id_assigned = false;   // the client sent none: the server made one
    bool persistent = false;           // the session outlives its connection
    bool session_present = false;      // kept receipts were found at the CONNECT
    std::uint16_t keep_alive = 0;
    ParseState parser_state = ParseState::FixedHeader; // the kind body_parser was made for
    bool command_attached = false;

    ParseState parse_state = ParseState::FixedHeader;
    HeaderState header_state = HeaderState::FirstByte;
    vesk::mqtt::ControlPacketType packet_type = vesk::mqtt::ControlPacketType::Uninitialized;
    std::uint8_t packet_flags = 0;
    std::uint32_t remaining_length = 0;
    // The Remaining Length being decoded: at most four bytes of seven bits, so both fit.
    std::uint32_t multiplier = 1;
    std::uint32_t length_value = 0;
    std::uint32_t body_wanted = 0; // body bytes waiting for room in the payload budget
    // The payload budget's room held for the body being read (a detached reservation: the count
    // alone, the budget is the listeners'); 0 when none is held. Ends when its packet is handled
    // (a publish hands it to its `done`).
    std::uint32_t body_reserved = 0;
    // Gives the held room back to the budget.
    void release_body_room();

    // The body parser for `state`, made anew when the one held is of another kind.
    template <typename Parser, typename... Args>
    Parser& use_parser(ParseState state, Args&&... args);
    template <typename Parser> Parser& parser() { return static_cast<Parser&>(*body_parser); }
};
