'''org.freedesktop.ScreenSaver stand-in for the inhibitor tests.

Inhibit hands out cookies and UnInhibit takes them back; a cookie whose caller
leaves the bus is dropped, as desktop screen savers do. ListCookies reports
the held cookies.
'''

import dbus

BUS_NAME = 'org.freedesktop.ScreenSaver'
MAIN_OBJ = '/org/freedesktop/ScreenSaver'
MAIN_IFACE = 'org.freedesktop.ScreenSaver'
SYSTEM_BUS = False


def load(mock, _parameters):
    mock.cookies = {}
    mock.next_cookie = 1

    def owner_changed(name, old, new):
        if old and not new:
            for cookie, sender in list(mock.cookies.items()):
                if sender == name:
                    del mock.cookies[cookie]

    mock.connection.add_signal_receiver(owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus',
                                        'org.freedesktop.DBus', '/org/freedesktop/DBus')


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='u', sender_keyword='sender')
def Inhibit(self, _application, _reason, sender=None):
    cookie = self.next_cookie
    self.next_cookie += 1
    self.cookies[cookie] = sender
    return dbus.UInt32(cookie)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def UnInhibit(self, cookie):
    self.cookies.pop(int(cookie), None)


@dbus.service.method('org.freedesktop.DBus.Mock', in_signature='', out_signature='au')
def ListCookies(self):
    return dbus.Array([dbus.UInt32(c) for c in sorted(self.cookies)], signature='u')
