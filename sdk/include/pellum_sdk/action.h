#pragma once

#include "pellum_sdk/node_path.h"
#include "pellum_sdk/types.h"
#include "pellum_sdk/variant.h"

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace tervik::pellum_sdk {

// The one answer of an action invocation.
struct ActionValuesResult {
    ActionValuesResult() = default;
    ActionValuesResult(bool success_, std::string text_, std::vector<Variant> values_ = {})
        : success(success_), text(std::move(text_)), values(std::move(values_)) {}

    bool success = false;
    std::string text;
    std::vector<Variant> values;
};

// Receives the result of one invocation. May be called from any thread; only the first result
// is delivered to the requester, later ones are ignored.
class IActionResultStream {
  public:
    virtual ~IActionResultStream() = default;
    virtual void send(ActionValuesResult result) = 0;
};

class ActionParameter {
  public:
    enum class Editor { None, TextArea, Password, FileInput };

    ActionParameter(std::string name, ValueType type, Variant default_value = {})
        : name_(std::move(name)), type_(type), default_(std::move(default_value)) {}

    // For Enum parameters: the choices, comma separated ("0,1,2").
    ActionParameter& enum_values(std::string values) { enum_values_ = std::move(values); return *this; }
    ActionParameter& editor(Editor e) { editor_ = e; return *this; }
    // For FileInput: accepted media types, e.g. "application/x-pem-file".
    ActionParameter& accept(std::string types) { accept_ = std::move(types); return *this; }
    ActionParameter& placeholder(std::string text) { placeholder_ = std::move(text); return *this; }
    ActionParameter& description(std::string text) { description_ = std::move(text); return *this; }
    ActionParameter& default_value(Variant v) { default_ = std::move(v); return *this; }

    const std::string& get_name() const noexcept { return name_; }
    ValueType get_type() const noexcept { return type_; }
    const std::string& get_enum_values() const noexcept { return enum_values_; }
    Editor get_editor() const noexcept { return editor_; }
    const std::string& get_accept() const noexcept { return accept_; }
    const std::string& get_placeholder() const noexcept { return placeholder_; }
    const std::string& get_description() const noexcept { return description_; }
    const Variant& get_default() const noexcept { return default_; }

    // The DSA "$params" entry.
    Variant to_dsa() const;

  private:
    std::string name_;
    ValueType type_;
    Variant default_;
    std::string enum_values_;
    Editor editor_ = Editor::None;
    std::string accept_;
    std::string placeholder_;
    std::string description_;
};

struct ActionColumn {
    ActionColumn(std::string name_, ValueType type_) : name(std::move(name_)), type(type_) {}
    std::string name;
    ValueType type;
    Variant to_dsa() const;
};

// Called on the SDK executor with the result stream, the path of the action node's parent,
// the parameters (a Map) and an error (non-zero when the SDK could not run the action).
using ActionHandler = std::function<void(std::shared_ptr<IActionResultStream> stream,
                                         const NodePath& parent_path, const Variant& params,
                                         const std::error_code& error)>;

class Action {
  public:
    // How the answer's values reach the requester ("$result"): Values sends them as one row of
    // the declared columns; Table sends consecutive rows of that many values each.
    enum class ResultType { Values, Table };

    Action(PermissionLevel level, ActionHandler handler)
        : level_(level), handler_(std::move(handler)) {}
    Action(int level, ActionHandler handler)
        : Action(static_cast<PermissionLevel>(level), std::move(handler)) {}

    Action& add_param(ActionParameter p) { params_.push_back(std::move(p)); return *this; }
    Action& add_column(ActionColumn c) { columns_.push_back(std::move(c)); return *this; }
    Action& result_type(ResultType type) {
        result_type_ = type;
        return *this;
    }

    std::vector<ActionParameter>& params() noexcept { return params_; }
    const std::vector<ActionParameter>& params() const noexcept { return params_; }
    const std::vector<ActionColumn>& columns() const noexcept { return columns_; }
    PermissionLevel permission() const noexcept { return level_; }
    ResultType get_result_type() const noexcept { return result_type_; }
    const ActionHandler& handler() const noexcept { return handler_; }

  private:
    PermissionLevel level_;
    ActionHandler handler_;
    std::vector<ActionParameter> params_;
    std::vector<ActionColumn> columns_;
    ResultType result_type_ = ResultType::Values;
};

} // namespace tervik::pellum_sdk
