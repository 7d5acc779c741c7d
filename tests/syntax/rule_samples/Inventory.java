/*
 * An inventory service with the usual mix of Java declarations.
 */
@Deprecated
package com.example.inventory;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Optional;
import java.util.function.Function;
import java.util.function.Predicate;

public final class Inventory implements Iterable<Inventory.Item> {

    public static final int DEFAULT_CAPACITY = 64;

    private final Map<String, Item> items = new HashMap<>();
    private final List<Listener> listeners = new ArrayList<>();
    private int revision;

    static {
        System.setProperty("inventory.loaded", "true");
    }

    {
        revision = 0;
    }

    public Inventory() {
        this(DEFAULT_CAPACITY);
    }

    public Inventory(int capacity) {
        if (capacity <= 0) {
            throw new IllegalArgumentException("capacity must be positive: " + capacity);
        }
    }

    public record Item(String sku, String name, int quantity, long priceCents) {
        public Item {
            Objects.requireNonNull(sku, "sku");
            if (quantity < 0) {
                throw new IllegalArgumentException("negative quantity");
            }
        }

        public long total() {
            return quantity * priceCents;
        }

        public Item withQuantity(int next) {
            return new Item(sku, name, next, priceCents);
        }
    }

    public interface Listener {
        void changed(Item before, Item after);

        default void removed(Item item) {
            changed(item, null);
        }
    }

    public enum Category {
        FOOD("f") {
            @Override
            String label() {
                return "Food";
            }
        },
        TOOLS("t"),
        TOYS("y");

        private final String code;

        Category(String code) {
            this.code = code;
        }

        String label() {
            return name().toLowerCase();
        }

        public String code() {
            return code;
        }
    }

    public @interface Audited {
        String by() default "system";

        int level();
    }

    public void put(Item item) {
        Item before = items.put(item.sku(), item);
        revision++;
        for (Listener listener : listeners) {
            listener.changed(before, item);
        }
    }

    public Optional<Item> find(String sku) {
        return Optional.ofNullable(items.get(sku));
    }

    public List<Item> select(Predicate<Item> filter) {
        List<Item> out = new ArrayList<>();
        for (Item item : items.values()) {
            if (filter.test(item)) {
                out.add(item);
            }
        }
        return out;
    }

    public <R> List<R> map(Function<? super Item, ? extends R> mapper) {
        List<R> out = new ArrayList<>(items.size());
        items.values().forEach(item -> out.add(mapper.apply(item)));
        return out;
    }

    public void addListener(Listener listener) {
        listeners.add(listener);
    }

    public void start() {
        addListener(new Listener() {
            @Override
            public void changed(Item before, Item after) {
                System.out.println("changed " + before + " -> " + after);
            }

            private void log(String text) {
                System.err.println(text);
            }
        });
        Runnable r = new Runnable() {
            public void run() {
                revision++;
            }
        };
        r.run();
    }

    @Override
    public java.util.Iterator<Item> iterator() {
        return items.values().iterator();
    }

    public int revision() {
        return revision;
    }

    static final class Snapshot<T extends Comparable<T>> {
        private final List<T> values;

        Snapshot(List<T> values) {
            this.values = List.copyOf(values);
        }

        T max() {
            T best = null;
            for (T value : values) {
                if (best == null || value.compareTo(best) > 0) {
                    best = value;
                }
            }
            return best;
        }

        class Cursor {
            int index;

            boolean hasNext() {
                return index < values.size();
            }

            T next() {
                return values.get(index++);
            }
        }
    }

    sealed interface Shape permits Circle, Square {
        double area();
    }

    record Circle(double r) implements Shape {
        public double area() {
            return Math.PI * r * r;
        }
    }

    record Square(double side) implements Shape {
        public double area() {
            return side * side;
        }
    }

    static double describe(Shape shape) {
        return switch (shape) {
            case Circle c -> c.area();
            case Square s -> s.area();
        };
    }

    abstract static class Base<K, V> {
        abstract V get(K key);

        protected <X> X convert(Object value, Class<X> type) {
            return type.cast(value);
        }
    }

    public static void main(String[] args) throws Exception {
        Inventory inventory = new Inventory();
        inventory.put(new Item("a-1", "Hammer", 3, 1299));
        inventory.put(new Item("b-2", "Apple", 40, 45));
        inventory.start();
        for (Item item : inventory) {
            System.out.println(item.name() + " " + item.total());
        }
        class Local {
            int twice(int x) {
                return 2 * x;
            }
        }
        System.out.println(new Local().twice(inventory.revision()));
    }
}

interface Repository<T, ID> {
    Optional<T> findById(ID id);

    List<T> findAll();

    void save(T entity);
}

enum Unit {
    GRAM,
    KILOGRAM;

    double factor() {
        return this == GRAM ? 1.0 : 1000.0;
    }
}
