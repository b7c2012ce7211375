// Linked into ThreadSanitizer builds only (PARLANE_TSAN). Qt is not instrumented, so TSan
// cannot see that a call handed to another thread with QMetaObject::invokeMethod happens
// after everything the caller did before it (Qt's event queue and the semaphore of a
// blocking call are futexes inside Qt), and it reports every object passed that way as a
// race. This wraps each such call so that TSan sees exactly that order: the caller's work
// before the call happens before the call runs (or is dropped), and for a blocking call the
// call happens before the caller continues. Nothing else is ordered, so a real race in our
// code is still reported.
#include <QObject>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>

namespace {

class OrderedSlot : public QtPrivate::QSlotObjectBase {
 public:
  explicit OrderedSlot(QtPrivate::QSlotObjectBase *inner) : QSlotObjectBase(&impl), inner_(inner) {}

 private:
  static void impl(int which, QSlotObjectBase *self_base, QObject *receiver, void **args, bool *ret) {
    auto *self = static_cast<OrderedSlot *>(self_base);
    switch (which) {
      case Destroy:
        __tsan_acquire(self);  // a call dropped unrun still frees what the caller made
        self->inner_->destroyIfLastRef();
        delete self;
        break;
      case Call:
        __tsan_acquire(self);
        self->inner_->call(receiver, args);
        __tsan_release(self);
        break;
      case Compare:
        *ret = self->inner_->compare(args);
        break;
    }
  }

  QtPrivate::QSlotObjectBase *inner_;
};

using InvokeFn = bool (*)(QObject *, QtPrivate::QSlotObjectBase *, Qt::ConnectionType, void *);

InvokeFn qt_invoke() {
  static const InvokeFn fn = [] {
    void *sym = dlsym(RTLD_NEXT, "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15"
                                 "QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    if (!sym) {
      fprintf(stderr, "tsan qt_sync: QMetaObject::invokeMethodImpl not found in Qt\n");
      abort();
    }
    return reinterpret_cast<InvokeFn>(sym);
  }();
  return fn;
}

}  // namespace

// Calls from our code reach this definition instead of Qt's, which it then calls.
bool QMetaObject::invokeMethodImpl(QObject *object, QtPrivate::QSlotObjectBase *slot,
                                   Qt::ConnectionType type, void *ret) {
  auto *ordered = new OrderedSlot(slot);
  const bool blocking = type == Qt::BlockingQueuedConnection;
  if (blocking) ordered->ref();  // kept alive until the caller has seen the call end
  __tsan_release(ordered);
  const bool ok = qt_invoke()(object, ordered, type, ret);
  if (blocking) {
    __tsan_acquire(ordered);
    ordered->destroyIfLastRef();
  }
  return ok;
}
