/*
 * Registers one interface with sd-bus by building a vtable from the object's own method and
 * property tables, then sends each incoming call or property read back to the matching entry by
 * name. Both callbacks get the Object through the userdata pointer given at registration, and
 * guarded turns whatever a handler raises into a D-Bus error. The vtable points into the name and
 * signature strings held in methods_ and properties_, so those vectors must stay as they are while
 * slot_ keeps the registration.
 */
#include "kalun/sdbus/bus.h"

#include <cerrno>
#include <cstring>

namespace kalun::sdbus
{

namespace
{

sd_bus_vtable entry(uint8_t type, uint64_t flags)
{
	sd_bus_vtable v;
	// Zeroing the whole entry leaves every union member that is not set later null.
	std::memset(&v, 0, sizeof v);
	v.type = type;
	v.flags = flags;
	return v;
}

// Runs a user callback and turns what it raises into a D-Bus error.
template <typename F> int guarded(sd_bus_error *error, F &&fn)
{
	// Error supplies its own D-Bus name and return value through setTo; any other std::exception
	// becomes Failed with its what() text and -EIO.
	try {
		return fn();
	} catch (const Error &e) {
		return e.setTo(error);
	} catch (const std::exception &e) {
		sd_bus_error_set(error, SD_BUS_ERROR_FAILED, e.what());
		return -EIO;
	}
}

} // namespace

Object::Object(sd_bus *bus, std::string path, std::string interface, std::vector<Method> methods,
               std::vector<Property> properties)
    : bus_(bus), path_(std::move(path)), interface_(std::move(interface)), methods_(std::move(methods)),
      properties_(std::move(properties))
{
	sd_bus_vtable start = entry(_SD_BUS_VTABLE_START, 0);
	// Tells the library the size of each entry in this table.
	start.x.start.element_size = sizeof(sd_bus_vtable);
	vtable_.push_back(start);
	// The strings live in methods_ and properties_, which never change again.
	for (const Method &m : methods_) {
		sd_bus_vtable v = entry(_SD_BUS_VTABLE_METHOD, m.flags);
		v.x.method.member = m.name.c_str();
		v.x.method.signature = m.signature.c_str();
		v.x.method.result = m.result.c_str();
		v.x.method.handler = &Object::methodCallback;
		vtable_.push_back(v);
	}
	for (const Property &p : properties_) {
		sd_bus_vtable v = entry(_SD_BUS_VTABLE_PROPERTY, p.flags);
		v.x.property.member = p.name.c_str();
		v.x.property.signature = p.signature.c_str();
		v.x.property.get = &Object::propertyCallback;
		vtable_.push_back(v);
	}
	// The END entry terminates the table.
	vtable_.push_back(entry(_SD_BUS_VTABLE_END, 0));

	sd_bus_slot *slot = nullptr;
	// vtable_.data() and this are handed to the library, so vtable_ must not grow after this line,
	// and the Object must not move, which is why copying is deleted.
	check(sd_bus_add_object_vtable(bus_, &slot, path_.c_str(), interface_.c_str(), vtable_.data(), this),
	      ("Could not register " + interface_ + " at " + path_).c_str());
	slot_.reset(slot);
}

Object::~Object() = default;

void Object::emitAdded()
{
	check(sd_bus_emit_object_added(bus_, path_.c_str()), ("Could not announce object " + path_).c_str());
}

void Object::emitRemoved()
{
	check(sd_bus_emit_object_removed(bus_, path_.c_str()),
	      ("Could not announce removal of object " + path_).c_str());
}

void Object::emitPropertiesChanged(const std::vector<std::string> &names)
{
	// The library takes a NULL-terminated list; the pointers stay valid because names outlives the
	// call.
	std::vector<char *> list;
	for (const std::string &name : names)
		list.push_back(const_cast<char *>(name.c_str()));
	list.push_back(nullptr);
	check(sd_bus_emit_properties_changed_strv(bus_, path_.c_str(), interface_.c_str(), list.data()),
	      ("Could not announce changed properties of " + path_).c_str());
}

int Object::methodCallback(sd_bus_message *call, void *userdata, sd_bus_error *error)
{
	auto *self = static_cast<Object *>(userdata);
	return guarded(error, [&] {
		// Not adopted: the wrapper takes a reference of its own, and the library keeps its own.
		Message message(call, false);
		const std::string member = message.member();
		// Linear search by name; with duplicate names only the first entry is ever reached.
		for (const Method &m : self->methods_) {
			if (m.name == member) {
				m.handler(message);
				// A positive return tells the library the call was handled; the handler has sent
				// its own reply.
				return 1;
			}
		}
		throw Error(SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method " + member);
	});
}

int Object::propertyCallback(sd_bus *, const char *, const char *, const char *property,
                             sd_bus_message *reply, void *userdata, sd_bus_error *error)
{
	auto *self = static_cast<Object *>(userdata);
	return guarded(error, [&] {
		for (const Property &p : self->properties_) {
			if (p.name == property) {
				// The getter appends the value to the reply the library already opened.
				Message message(reply, false);
				p.getter(message);
				return 1;
			}
		}
		throw Error(SD_BUS_ERROR_UNKNOWN_PROPERTY, std::string("Unknown property ") + property);
	});
}

} // namespace kalun::sdbus
